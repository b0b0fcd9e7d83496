// SPDX-License-Identifier: GPL-2.0
/*
 * The DMA-BUF heap framework and the heaps "system" and "system-uncached-dma32" as one
 * loadable module, for a kernel built without CONFIG_DMABUF_HEAPS. Built in, the framework
 * comes up at subsys_initcall and the heap at module_init; here one init does both, in that
 * order, and the exit takes them down again.
 */
#include <linux/module.h>

#include "heap_module.h"

static int __init heap_module_init(void)
{
	int ret = dma_heap_init();

	if (ret)
		return ret;
	ret = system_heap_create();
	if (ret)
		dma_heap_exit(); /* a heap that came up goes again */
	return ret;
}

static void __exit heap_module_exit(void)
{
	dma_heap_exit();
}

module_init(heap_module_init);
module_exit(heap_module_exit);
MODULE_IMPORT_NS(DMA_BUF);
MODULE_DESCRIPTION("DMA-BUF heaps system and system-uncached-dma32 (test module)");
MODULE_LICENSE("GPL v2");
