// SPDX-License-Identifier: MIT
// The node table against the model: vp::UvcGadget on the virtual platform, vp::UsbHost as
// the scripted host. The same table runs against the kernel's function in the uvc_node lane.
#include <gtest/gtest.h>
#include <memory>

#include "log_capture.h"
#include "uvc_node_cases.h"
#include "vplatform/memory.h"
#include "vplatform/platform.h"
#include "vplatform/uvc_gadget.h"
#include "wait.h"

namespace
{

using namespace std::chrono_literals;
using uvc_cases::Transfer;

// The two Status enums are separate types, so they are matched name by name. The data is carried
// over whatever the status, and Transfer's own Error status is never produced here.
Transfer convert(const vp::ControlResult &r)
{
	Transfer t;
	t.data = r.data;
	switch (r.status) {
	case vp::ControlResult::Status::Ok:
		t.status = Transfer::Status::Ok;
		break;
	case vp::ControlResult::Status::Stall:
		t.status = Transfer::Status::Stall;
		break;
	case vp::ControlResult::Status::Timeout:
		t.status = Transfer::Status::Timeout;
		break;
	case vp::ControlResult::Status::NoDevice:
		t.status = Transfer::Status::NoDevice;
		break;
	}
	return t;
}

class ModelHost : public uvc_cases::Host
{
public:
	// Members are initialised in declaration order: gadget_ copies the pointer first, then host_
	// takes the original. The other order would leave gadget_ empty.
	explicit ModelHost(std::shared_ptr<vp::UvcGadget> gadget)
	    : gadget_(gadget), host_(std::move(gadget))
	{
		// A request the application never completes ends as Timeout after two seconds, an outcome
		// one of the cases expects.
		host_.set_timeout(2000ms);
	}
	bool attach(uvc_cases::milliseconds timeout) override
	{
		return tavrix_test::wait_until([&] { return gadget_->pullup(); }, timeout);
	}
	bool wait_gone(uvc_cases::milliseconds timeout) const override
	{
		return tavrix_test::wait_until([&] { return !gadget_->pullup(); }, timeout);
	}
	Transfer set_configuration(uint8_t value) override
	{
		// If another alternate setting was last selected, the host returns the streaming interface
		// to 0 before it configures the device. The record is cleared only when that succeeds, so
		// otherwise the next configuration tries again.
		if (streaming_alt_ != 0 && host_.select_streaming(false).ok())
			streaming_alt_ = 0;
		return convert(host_.control(
			vp::make_setup(USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_DEVICE,
				       USB_REQ_SET_CONFIGURATION, value, 0, 0)));
	}
	Transfer set_interface(uint8_t intf, uint8_t alt) override
	{
		Transfer t = convert(host_.set_interface(intf, alt));
		// Only an accepted request changes the record; after a stall or a timeout the host still
		// counts on the earlier setting.
		if (t.status == Transfer::Status::Ok && intf == streaming_intf())
			streaming_alt_ = alt;
		return t;
	}
	Transfer control(const usb_ctrlrequest &setup, const std::vector<uint8_t> &out) override
	{
		return convert(host_.control(setup, out));
	}
	std::optional<std::vector<uint8_t>> read_frame(uvc_cases::milliseconds timeout) override
	{
		auto frame = host_.read_frame(timeout);
		// No frame in time gives nullopt, while an empty frame gives an empty vector. The cases
		// need this difference, as one of them sends a frame of zero bytes.
		if (!frame)
			return std::nullopt;
		return frame->bytes;
	}
	uint8_t control_intf() const override { return gadget_->config().control_intf; }
	uint8_t streaming_intf() const override { return gadget_->config().streaming_intf; }

private:
	std::shared_ptr<vp::UvcGadget> gadget_;
	vp::UsbHost host_;
	uint8_t streaming_alt_ = 0; // as the host's core knows it
};

vp::KernelLine kernel_line(uvc_cases::Line line)
{
	switch (line) {
	case uvc_cases::Line::V5_10:
		return vp::KernelLine::V5_10;
	case uvc_cases::Line::V6_1:
		return vp::KernelLine::V6_1;
	case uvc_cases::Line::V6_12:
		return vp::KernelLine::V6_12;
	case uvc_cases::Line::V7:
		return vp::KernelLine::V7;
	}
	// Reached only by a value outside the enum; line_of_release() falls back to the same line for
	// text it cannot parse.
	return vp::KernelLine::V6_1;
}

class ModelRig : public uvc_cases::Rig
{
public:
	ModelRig(std::shared_ptr<vp::UvcGadget> gadget, uvc_cases::Line line)
	    : line_(line), host_(std::move(gadget))
	{
	}
	uvc_cases::Line line() const override { return line_; }
	// The gadget is registered on the virtual platform under this path, so the cases open the
	// model through it.
	std::string node() const override { return "/dev/video3"; }
	uvc_cases::Host &host() override { return host_; }

private:
	uvc_cases::Line line_;
	ModelHost host_;
};

// Every case on every kernel line the model follows.
class NodeCases : public ::testing::TestWithParam<std::tuple<uvc_cases::Line, size_t>>
{
};

TEST_P(NodeCases, OnTheModel)
{
	tavrix_test::LogCapture log; // the library's own lines (its dma-buf allocation)
	vp::ScopedPlatform vp;
	// The dma-buf case allocates its memory with video_drm_alloc(), which needs a card to open.
	vp->add_device(vp::kDrmCardPath, std::make_shared<vp::DrmCard>());
	const uvc_cases::Line line = std::get<0>(GetParam());
	vp::UvcGadgetConfig config = vp::UvcGadgetConfig::typical();
	config.kernel = kernel_line(line);
	auto gadget = std::make_shared<vp::UvcGadget>(config);
	{
		// The rig ends with this block, so its host is gone before the checks below, while the
		// shared pointer keeps the gadget alive for them.
		ModelRig rig(gadget, line);
		vp->add_device(rig.node(), gadget);
		uvc_cases::cases()[std::get<1>(GetParam())].run(rig);
	}
	EXPECT_FALSE(gadget->pullup()) << "a case left the SETUP subscription open";
	EXPECT_EQ(gadget->state(), vp::UvcGadget::State::Disconnected)
		<< "the next case's configuration would raise no CONNECT";
	EXPECT_EQ(gadget->buffer_count(), 0u);
	if (HasFailure())
		ADD_FAILURE() << log.dump();
}

INSTANTIATE_TEST_SUITE_P(
	Table, NodeCases,
	::testing::Combine(::testing::Values(uvc_cases::Line::V5_10, uvc_cases::Line::V6_1,
					     uvc_cases::Line::V6_12, uvc_cases::Line::V7),
			   uvc_cases::case_indices()),
	[](const ::testing::TestParamInfo<NodeCases::ParamType> &param) {
		// GoogleTest allows only letters, digits and underscores in these names, so the dots are
		// replaced: "5.10" leads to Linux5_10_QueryCapNamesTheFunction.
		std::string line = uvc_cases::to_string(std::get<0>(param.param));
		for (char &c : line)
			if (c == '.')
				c = '_';
		return "Linux" + line + "_" + uvc_cases::cases()[std::get<1>(param.param)].name;
	});

} // namespace
