/* SPDX-License-Identifier: GPL-2.0 */
/* The framework's and the system heap's set-up and tear-down, called by heap_module.c. */
#ifndef HEAP_MODULE_H
#define HEAP_MODULE_H

int dma_heap_init(void);
void dma_heap_exit(void);
int system_heap_create(void);

#endif
