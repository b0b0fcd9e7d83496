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
	explicit ModelHost(std::shared_ptr<vp::UvcGadget> gadget)
	    : gadget_(gadget), host_(std::move(gadget))
	{
		host_.set_timeout(2000ms);
	}
	bool attach(uvc_cases::milliseconds timeout) override
	{
		return tavrix_test::wait_until([&] { return gadget_->pullup(); }, timeout);
	}
	Transfer set_configuration(uint8_t value) override
	{
		if (streaming_alt_ != 0 && host_.select_streaming(false).ok())
			streaming_alt_ = 0;
		return convert(host_.control(
			vp::make_setup(USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_DEVICE,
				       USB_REQ_SET_CONFIGURATION, value, 0, 0)));
	}
	Transfer set_interface(uint8_t intf, uint8_t alt) override
	{
		Transfer t = convert(host_.set_interface(intf, alt));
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

class ModelRig : public uvc_cases::Rig
{
public:
	explicit ModelRig(std::shared_ptr<vp::UvcGadget> gadget) : host_(std::move(gadget)) {}
	std::string node() const override { return "/dev/video3"; }
	uvc_cases::Host &host() override { return host_; }

private:
	ModelHost host_;
};

class NodeCases : public ::testing::TestWithParam<size_t>
{
};

TEST_P(NodeCases, OnTheModel)
{
	tavrix_test::LogCapture log; // the library's own lines (its dma-buf allocation)
	vp::ScopedPlatform vp;
	vp->add_device(vp::kDrmCardPath, std::make_shared<vp::DrmCard>());
	auto gadget = std::make_shared<vp::UvcGadget>();
	{
		ModelRig rig(gadget);
		vp->add_device(rig.node(), gadget);
		uvc_cases::cases()[GetParam()].run(rig);
	}
	EXPECT_FALSE(gadget->pullup()) << "a case left the SETUP subscription open";
	EXPECT_EQ(gadget->buffer_count(), 0u);
	if (HasFailure())
		ADD_FAILURE() << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Table, NodeCases, uvc_cases::case_indices(), uvc_cases::case_name);

} // namespace
