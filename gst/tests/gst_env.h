// SPDX-License-Identifier: MIT
// GStreamer for the plugin's tests: the plugin this tree built, a registry of their own, and
// the frames the host is to receive.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <gst/gst.h>

inline void init_gstreamer()
{
	setenv("GST_PLUGIN_PATH", TAVRIX_GST_PLUGIN_DIR, 1);
	setenv("GST_REGISTRY", TAVRIX_GST_REGISTRY, 1);
	gst_init(nullptr, nullptr);
}

// The bytes of videotestsrc's first frame in `caps`, through `via` (e.g. "jpegenc").
inline std::vector<uint8_t> reference_frame(const std::string &caps, const std::string &via = "",
					    const std::string &pattern = "colors")
{
	std::string desc = "videotestsrc pattern=" + pattern + " num-buffers=1 ! " + caps;
	if (!via.empty())
		desc += " ! " + via;
	desc += " ! appsink name=out";
	GstElement *p = gst_parse_launch(desc.c_str(), nullptr);
	EXPECT_TRUE(p);
	if (!p)
		return {};
	gst_element_set_state(p, GST_STATE_PLAYING);
	GstElement *out = gst_bin_get_by_name(GST_BIN(p), "out");
	GstSample *s = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 5 * GST_SECOND);
	std::vector<uint8_t> bytes;
	if (s) {
		GstMapInfo m;
		GstBuffer *b = gst_sample_get_buffer(s);
		gst_buffer_map(b, &m, GST_MAP_READ);
		bytes.assign(m.data, m.data + m.size);
		gst_buffer_unmap(b, &m);
		gst_sample_unref(s);
	}
	gst_object_unref(out);
	gst_element_set_state(p, GST_STATE_NULL);
	gst_object_unref(p);
	return bytes;
}
