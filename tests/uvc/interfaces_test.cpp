// SPDX-License-Identifier: MIT
// Class requests reach the right interface whichever numbering the kernel's SETUP events
// use (the configured numbers up to 6.1, 0 and 1 from 6.12 on), with the webcam first in
// its gadget, behind one function (interfaces 1 and 2, where byte 1 means either) or behind
// two (2 and 3).
#include "uvc_fixture.h"

namespace uvc_test
{
namespace
{

struct Layout {
	vp::KernelLine kernel;
	uint8_t control;
	uint8_t streaming;
};

class Interfaces : public UvcDeviceTest, public ::testing::WithParamInterface<Layout>
{
protected:
	Interfaces()
	{
		kernel = GetParam().kernel;
		control_intf = GetParam().control;
		streaming_intf = GetParam().streaming;
	}
};

// What uvcvideo sends when it binds and starts (the probe's GET_DEF, SET_CUR, GET_CUR, the
// commit), then a control and the request error code: each one answered from the interface
// it is for, in either order of control and streaming requests.
TEST_P(Interfaces, HostRequestsReachTheirInterface)
{
	ASSERT_EQ(uvc_control_func_register(src, UVC_ENTITY_PU, pu_callback), 0);
	for (bool control_first : {false, true}) {
		SCOPED_TRACE(control_first ? "control first" : "streaming first");
		if (control_first) {
			vp::ControlResult pu = get(UVC_GET_CUR, control_intf, UVC_ENTITY_PU,
						   UVC_PU_BRIGHTNESS_CONTROL, 2);
			EXPECT_TRUE(pu.ok());
			EXPECT_EQ(pu.data.size(), 2u);
		}
		vp::ControlResult def =
			get(UVC_GET_DEF, streaming_intf, 0, UVC_VS_PROBE_CONTROL, 34);
		ASSERT_TRUE(def.ok());
		EXPECT_EQ(def.data.size(), 34u);
		uvc_streaming_control p = probe(2, 1, 333333);
		EXPECT_EQ(p.bFormatIndex, 2);
		EXPECT_EQ(uint32_t(p.dwMaxVideoFrameSize), 1280u * 720 * 2); // a packed record
		EXPECT_TRUE(commit(1, 2, 333333).ok());
		ASSERT_FALSE(calls().formats.empty()) << "the commit reached the stream";
		EXPECT_EQ(calls().formats.back().fmt.width, 1280u);
		vp::ControlResult info =
			get(UVC_GET_INFO, streaming_intf, 0, UVC_VS_COMMIT_CONTROL, 1);
		EXPECT_TRUE(info.ok());
		EXPECT_EQ(info.data, std::vector<uint8_t>{0x03});

		vp::ControlResult pu =
			get(UVC_GET_CUR, control_intf, UVC_ENTITY_PU, UVC_PU_BRIGHTNESS_CONTROL, 2);
		EXPECT_TRUE(pu.ok());
		ASSERT_FALSE(pu_log().calls.empty()) << "the PU request reached its callback";
		EXPECT_TRUE(get(UVC_GET_CUR, control_intf, 4, 1, 1).stalled()) << "no entity 4";
		EXPECT_EQ(error_code(), std::vector<uint8_t>{0x06})
			<< "the error code of the control interface, not a streaming control";
		calls() = StreamCalls{};
		pu_log() = CallbackLog{};
	}
	EXPECT_EQ(log.count_containing("does not have"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
	Lines, Interfaces,
	::testing::Values(Layout{vp::KernelLine::V6_1, 0, 1}, Layout{vp::KernelLine::V6_1, 1, 2},
			  Layout{vp::KernelLine::V6_1, 2, 3}, Layout{vp::KernelLine::V6_12, 0, 1},
			  Layout{vp::KernelLine::V6_12, 1, 2}, Layout{vp::KernelLine::V6_12, 2, 3},
			  Layout{vp::KernelLine::V7, 1, 2}, Layout{vp::KernelLine::V5_10, 2, 3}),
	[](const ::testing::TestParamInfo<Layout> &param) {
		std::string line = vp::to_string(param.param.kernel);
		for (char &c : line)
			if (c == '.')
				c = '_';
		return "Linux" + line + "_At" + std::to_string(param.param.control) +
		       std::to_string(param.param.streaming);
	});

class ForeignInterface : public UvcDeviceTest
{
};

// A class request for an interface the function does not have (the kernel's composite layer
// gives it to no one; here handed over regardless) is stalled and logged once.
TEST_F(ForeignInterface, IsStalledAndLoggedOnce)
{
	for (int i = 0; i < 2; i++) {
		auto r = transfer(vp::make_setup(USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE,
						 UVC_GET_CUR, UVC_VS_PROBE_CONTROL << 8, 5, 34),
				  {}, true);
		EXPECT_TRUE(r.stalled());
	}
	EXPECT_EQ(log.count("class request for interface 5, which the function does not have: "
			    "stalled\n"),
		  1u);
	EXPECT_TRUE(get(UVC_GET_CUR, kStreamingIntf, 0, UVC_VS_PROBE_CONTROL, 34).ok());
}

} // namespace
} // namespace uvc_test
