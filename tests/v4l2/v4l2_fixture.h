// SPDX-License-Identifier: MIT
// A virtual platform with a camera node, and a check that nothing leaks.
#pragma once

#include <android/log.h>
#include <cstdarg>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "events/list.h"
#include "log_capture.h"
#include "tavrix.h"
#include "vplatform/platform.h"
#include "vplatform/v4l2_devices.h"

namespace v4l2_test
{

// Gives each test a virtual platform, a log capture and a place for one camera, and compares open
// descriptors and mappings before and after. A test registers a device under the node path, opens
// it through the library, and checks log lines with `line` and `logged`. `formats_of` turns the
// linked enumeration lists of an opened node into nested vectors that compare with ==.
constexpr const char *kNode = "/dev/video0";

// Every test leaves as many virtual descriptors and mappings as it found.
class V4l2Test : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Taken before a device is opened, so derived fixtures must call this first and close
		// their node before the base TearDown.
		files_ = vp_->open_files();
		maps_ = vp_->mappings();
	}
	void TearDown() override
	{
		EXPECT_EQ(vp_->open_files(), files_) << "descriptor leak";
		EXPECT_EQ(vp_->mappings(), maps_) << "mapping leak";
	}

	std::shared_ptr<vp::CameraDevice>
	add_camera(vp::NodeConfig c = vp::CameraDevice::default_config())
	{
		// The test keeps a share of the camera, to trigger frames and read its state while the
		// platform serves the node.
		camera_ = vp::CameraDevice::create(std::move(c));
		vp_->add_device(kNode, camera_);
		return camera_;
	}
	bool logged(int prio, const std::string &text) const { return log_.contains(prio, text); }
	static std::string line(const char *fmt, ...) __attribute__((format(printf, 1, 2)))
	{
		// Longer text is cut at 511 characters.
		char buf[512];
		va_list ap;
		va_start(ap, fmt);
		std::vsnprintf(buf, sizeof(buf), fmt, ap);
		va_end(ap);
		return buf;
	}

	vp::ScopedPlatform vp_;
	tavrix_test::LogCapture log_;
	std::shared_ptr<vp::CameraDevice> camera_;
	size_t files_ = 0, maps_ = 0;
};

// The enumeration lists as plain values, for comparison.
struct Ival {
	uint32_t min_n, min_d, max_n, max_d, step_n, step_d;
	bool operator==(const Ival &) const = default;
};
struct Size {
	uint32_t min_w, min_h, max_w, max_h, step_w, step_h;
	std::vector<Ival> ivals;
	bool operator==(const Size &) const = default;
};
struct Fmt {
	uint32_t fourcc;
	std::vector<Size> sizes;
	bool operator==(const Fmt &) const = default;
};

inline std::vector<Fmt> formats_of(v4l2_dev *dev)
{
	std::vector<Fmt> out;
	// The lists are circular with the head as end mark, so an empty list, whose head points to
	// itself, gives an empty vector.
	for (list_entry *f = dev->formats.next; f != &dev->formats; f = f->next) {
		auto *fe = TVX_LIST_OWNER(f, v4l2_fmt_entry, list);
		Fmt fmt{fe->pixelformat, {}};
		for (list_entry *s = fe->frames.next; s != &fe->frames; s = s->next) {
			auto *se = TVX_LIST_OWNER(s, v4l2_size_entry, list);
			Size size{se->min_width,
				  se->min_height,
				  se->max_width,
				  se->max_height,
				  se->step_width,
				  se->step_height,
				  {}};
			for (list_entry *i = se->ivals.next; i != &se->ivals; i = i->next) {
				auto *ie = TVX_LIST_OWNER(i, v4l2_ival_entry, list);
				size.ivals.push_back({ie->min.numerator, ie->min.denominator,
						      ie->max.numerator, ie->max.denominator,
						      ie->step.numerator, ie->step.denominator});
			}
			fmt.sizes.push_back(size);
		}
		out.push_back(fmt);
	}
	return out;
}

} // namespace v4l2_test
