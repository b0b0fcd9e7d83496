// SPDX-License-Identifier: MIT
// platform=virtual as the README runs it: the element builds the virtual platform itself and
// exports it over USB/IP; a USB/IP client speaking as vhci_hcd does imports the device,
// negotiates YUYV 640x480 and receives the pipeline's frames in isochronous URBs.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <linux/usb/ch9.h>

#include "client.h"
#include "gst_env.h"
#include "vplatform/uvc_gadget.h"

namespace
{

constexpr uint8_t kClassIntf = USB_TYPE_CLASS | USB_RECIP_INTERFACE;
constexpr uint32_t kPacket = 3072;

// One frame of the isochronous stream: payloads (2-byte header, EOF in bit 1) up to the EOF.
std::vector<uint8_t> next_frame(usbip_test::Client &c, bool *ok)
{
	std::vector<uint8_t> frame;
	*ok = false;
	for (int urbs = 0; urbs < 400; urbs++) {
		auto r = c.wait(c.submit_iso(32, kPacket));
		if (!r || r->h.status != 0)
			return frame;
		uint32_t off = 0;
		for (const vp::usbip::IsoPacket &p : r->packets) {
			if (p.actual_length < 2 || off + p.actual_length > r->data.size())
				continue;
			const uint8_t *h = &r->data[off];
			frame.insert(frame.end(), h + h[0], h + p.actual_length);
			off += p.actual_length;
			if (h[1] & 2) {
				*ok = true;
				return frame;
			}
		}
	}
	return frame;
}

TEST(TavrixSinkUsbip, VirtualWebcamStreamsOverUsbip)
{
	init_gstreamer();
	GstElement *p = gst_parse_launch("videotestsrc pattern=colors ! tavrixsink name=sink "
					 "platform=virtual usbip-port=0 sync=false",
					 nullptr);
	ASSERT_TRUE(p);
	ASSERT_NE(gst_element_set_state(p, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
	ASSERT_EQ(gst_element_get_state(p, nullptr, nullptr, 5 * GST_SECOND),
		  GST_STATE_CHANGE_SUCCESS);
	GstElement *sink = gst_bin_get_by_name(GST_BIN(p), "sink");
	guint port = 0;
	g_object_get(sink, "usbip-port", &port, nullptr);
	ASSERT_NE(port, 0u);

	usbip_test::Client c;
	ASSERT_TRUE(c.connect(uint16_t(port)));
	ASSERT_EQ(c.import("1-1"), 0u);
	auto set = c.control(USB_DIR_OUT, USB_REQ_SET_CONFIGURATION, 1, 0, 0);
	ASSERT_TRUE(set && set->h.status == 0);
	uvc_streaming_control ctrl{};
	ctrl.bmHint = 1;
	ctrl.bFormatIndex = 1; // YUYV
	ctrl.bFrameIndex = 1;  // 640x480
	ctrl.dwFrameInterval = 333333;
	auto probe = c.control(USB_DIR_OUT | kClassIntf, UVC_SET_CUR, UVC_VS_PROBE_CONTROL << 8, 1,
			       34, vp::encode_streaming_control(ctrl));
	ASSERT_TRUE(probe && probe->h.status == 0);
	auto got =
		c.control(USB_DIR_IN | kClassIntf, UVC_GET_CUR, UVC_VS_PROBE_CONTROL << 8, 1, 34);
	ASSERT_TRUE(got && got->data.size() == 34);
	auto commit = c.control(USB_DIR_OUT | kClassIntf, UVC_SET_CUR, UVC_VS_COMMIT_CONTROL << 8,
				1, 34, got->data);
	ASSERT_TRUE(commit && commit->h.status == 0);
	auto alt = c.control(USB_DIR_OUT | USB_RECIP_INTERFACE, USB_REQ_SET_INTERFACE, 1, 1, 0);
	ASSERT_TRUE(alt && alt->h.status == 0);

	// The first frame may start mid-way; the next ones are whole.
	bool ok = false;
	next_frame(c, &ok);
	std::vector<uint8_t> frame = next_frame(c, &ok);
	ASSERT_TRUE(ok);
	EXPECT_TRUE(frame == reference_frame("video/x-raw,format=YUY2,width=640,height=480"));
	GstStructure *stats = nullptr;
	g_object_get(sink, "gadget-stats", &stats, nullptr);
	guint64 sent = 0;
	gst_structure_get_uint64(stats, "zero-copy", &sent);
	gst_structure_free(stats);
	EXPECT_GE(sent, 2u);

	c.close();
	gst_object_unref(sink);
	gst_element_set_state(p, GST_STATE_NULL);
	gst_object_unref(p);
}

} // namespace
