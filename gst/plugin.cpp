// SPDX-License-Identifier: MIT
// The tavrix GStreamer plugin: one element, tavrixsink.
#include "tavrixsink.h"

#ifndef PACKAGE
// GST_PLUGIN_DEFINE needs PACKAGE, so a build that sets none gets this one.
#define PACKAGE "tavrix"
#endif

static gboolean plugin_init(GstPlugin *plugin)
{
	// Set up before the element is registered, so that the category exists when the first sink
	// logs.
	GST_DEBUG_CATEGORY_INIT(gst_tavrix_sink_debug, "tavrixsink", 0, "USB webcam sink");
	// Rank NONE keeps autoplugging from picking the sink; a pipeline has to name it.
	return gst_element_register(plugin, "tavrixsink", GST_RANK_NONE, GST_TYPE_TAVRIX_SINK);
}

#if TAVRIX_GST_VIRTUAL
#define TAVRIX_GST_DESCRIPTION                                                                     \
	"USB webcam through the USB gadget UVC function (libtavrix), with the virtual platform"
#else
#define TAVRIX_GST_DESCRIPTION "USB webcam through the USB gadget UVC function (libtavrix)"
#endif

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tavrix, TAVRIX_GST_DESCRIPTION, plugin_init,
		  TAVRIX_VERSION, "MIT/X11", "libtavrix", TAVRIX_DOC_URL)
