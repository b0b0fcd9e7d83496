#include "vplatform/uvc_gadget.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/version.h>
#include <sys/mman.h>

#include "vplatform/vb2.h"

namespace vp
{

namespace
{

constexpr uint8_t kGuidSuffix[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
				     0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
constexpr uint32_t kMaxEventsPerType = 2;

constexpr uint32_t fourcc(const char s[4])
{
	return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
	       static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
	       static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
	       static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

// uvc_format_by_guid(): the GUID's leading fourcc to the V4L2 pixel format.
struct GuidMap {
	const char guid[5];
	uint32_t v4l2;
};
constexpr GuidMap kGuidMap[] = {
	{"YUY2", V4L2_PIX_FMT_YUYV},   {"NV12", V4L2_PIX_FMT_NV12},   {"I420", V4L2_PIX_FMT_YUV420},
	{"YV12", V4L2_PIX_FMT_YVU420}, {"M420", V4L2_PIX_FMT_M420},   {"UYVY", V4L2_PIX_FMT_UYVY},
	{"Y800", V4L2_PIX_FMT_GREY},   {"Y8  ", V4L2_PIX_FMT_GREY},   {"Y10 ", V4L2_PIX_FMT_Y10},
	{"Y12 ", V4L2_PIX_FMT_Y12},    {"Y16 ", V4L2_PIX_FMT_Y16},    {"RGBP", V4L2_PIX_FMT_RGB565},
	{"BGR3", V4L2_PIX_FMT_BGR24},  {"BGR4", V4L2_PIX_FMT_XBGR32}, {"H264", V4L2_PIX_FMT_H264},
	{"H265", V4L2_PIX_FMT_HEVC},   {"HEVC", V4L2_PIX_FMT_HEVC},   {"Z16 ", V4L2_PIX_FMT_Z16},
	{"INZI", V4L2_PIX_FMT_INZI},   {"CNF4", V4L2_PIX_FMT_CNF4},   {"Y8I ", V4L2_PIX_FMT_Y8I},
	{"Y12I", V4L2_PIX_FMT_Y12I},
};

const char *format_description(uint32_t pixelformat)
{
	switch (pixelformat) {
	case V4L2_PIX_FMT_YUYV:
		return "YUYV 4:2:2";
	case V4L2_PIX_FMT_MJPEG:
		return "Motion-JPEG";
	case V4L2_PIX_FMT_NV12:
		return "Y/UV 4:2:0";
	case V4L2_PIX_FMT_YUV420:
		return "Planar YUV 4:2:0";
	case V4L2_PIX_FMT_H264:
		return "H.264";
	case V4L2_PIX_FMT_HEVC:
		return "HEVC";
	default:
		return "Video format";
	}
}

// v4l2_simplify_fraction() with the kernel's arguments for frame intervals (8 terms,
// threshold 333).
void simplify_fraction(uint32_t *numerator, uint32_t *denominator)
{
	constexpr unsigned kTerms = 8, kThreshold = 333;
	uint32_t an[kTerms];
	uint32_t x = *numerator, y = *denominator;
	unsigned n;
	for (n = 0; n < kTerms && y != 0; ++n) {
		an[n] = x / y;
		if (an[n] >= kThreshold) {
			if (n < 2)
				n++;
			break;
		}
		uint32_t r = x - an[n] * y;
		x = y;
		y = r;
	}
	x = 0;
	y = 1;
	for (unsigned i = n; i > 0; --i) {
		uint32_t r = y;
		y = an[i - 1] * y + x;
		x = r;
	}
	*numerator = y;
	*denominator = x;
}

uint16_t le16(__le16 v)
{
	const auto *b = reinterpret_cast<const uint8_t *>(&v);
	return static_cast<uint16_t>(b[0] | b[1] << 8);
}

__le16 to_le16(uint16_t v)
{
	__le16 out;
	auto *b = reinterpret_cast<uint8_t *>(&out);
	b[0] = static_cast<uint8_t>(v);
	b[1] = static_cast<uint8_t>(v >> 8);
	return out;
}

void put_le(std::vector<uint8_t> &out, size_t off, uint32_t v, int bytes)
{
	for (int i = 0; i < bytes; i++)
		out[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le(const std::vector<uint8_t> &in, size_t off, int bytes)
{
	uint32_t v = 0;
	for (int i = 0; i < bytes; i++)
		if (off + i < in.size())
			v |= static_cast<uint32_t>(in[off + i]) << (8 * i);
	return v;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Configuration helpers
// ---------------------------------------------------------------------------------------

UvcFormatConfig UvcFormatConfig::uncompressed(const char guid_fourcc[4], uint8_t bits_per_pixel,
					      std::vector<UvcFrameConfig> frames)
{
	UvcFormatConfig f;
	std::memcpy(f.guid, guid_fourcc, 4);
	std::memcpy(f.guid + 4, kGuidSuffix, sizeof(kGuidSuffix));
	f.bits_per_pixel = bits_per_pixel;
	f.frames = std::move(frames);
	return f;
}

UvcFormatConfig UvcFormatConfig::mjpeg_format(std::vector<UvcFrameConfig> frames)
{
	UvcFormatConfig f;
	f.mjpeg = true;
	f.bits_per_pixel = 0;
	f.frames = std::move(frames);
	return f;
}

uint32_t UvcFormatConfig::fourcc() const
{
	if (mjpeg)
		return V4L2_PIX_FMT_MJPEG;
	if (std::memcmp(guid + 4, kGuidSuffix, sizeof(kGuidSuffix)) != 0)
		return 0;
	for (const GuidMap &m : kGuidMap)
		if (std::memcmp(guid, m.guid, 4) == 0)
			return m.v4l2;
	return 0;
}

UvcGadgetConfig UvcGadgetConfig::typical()
{
	UvcGadgetConfig c;
	UvcFrameConfig f360{640, 360, 640 * 360 * 2, 333333, {333333, 666666}};
	UvcFrameConfig f720{1280, 720, 1280 * 720 * 2, 333333, {333333, 666666}};
	c.formats.push_back(UvcFormatConfig::uncompressed("YUY2", 16, {f360, f720}));
	UvcFrameConfig m720{1280, 720, 1280 * 720 * 2, 333333, {333333}};
	UvcFrameConfig m1080{1920, 1080, 1920 * 1080 * 2, 333333, {333333}};
	c.formats.push_back(UvcFormatConfig::mjpeg_format({m720, m1080}));
	return c;
}

const char *to_string(ControlResult::Status status)
{
	switch (status) {
	case ControlResult::Status::Ok:
		return "ok";
	case ControlResult::Status::Stall:
		return "stall";
	case ControlResult::Status::Timeout:
		return "timeout";
	case ControlResult::Status::NoDevice:
		return "no device";
	}
	return "?";
}

bool ControlTransfer::done() const
{
	return done_.load();
}

usb_ctrlrequest make_setup(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
			   uint16_t length)
{
	usb_ctrlrequest s{};
	s.bRequestType = request_type;
	s.bRequest = request;
	s.wValue = to_le16(value);
	s.wIndex = to_le16(index);
	s.wLength = to_le16(length);
	return s;
}

uint16_t setup_value(const usb_ctrlrequest &setup)
{
	return le16(setup.wValue);
}
uint16_t setup_index(const usb_ctrlrequest &setup)
{
	return le16(setup.wIndex);
}
uint16_t setup_length(const usb_ctrlrequest &setup)
{
	return le16(setup.wLength);
}

std::vector<uint8_t> encode_streaming_control(const uvc_streaming_control &c)
{
	std::vector<uint8_t> out(34, 0);
	put_le(out, 0, c.bmHint, 2);
	out[2] = c.bFormatIndex;
	out[3] = c.bFrameIndex;
	put_le(out, 4, c.dwFrameInterval, 4);
	put_le(out, 8, c.wKeyFrameRate, 2);
	put_le(out, 10, c.wPFrameRate, 2);
	put_le(out, 12, c.wCompQuality, 2);
	put_le(out, 14, c.wCompWindowSize, 2);
	put_le(out, 16, c.wDelay, 2);
	put_le(out, 18, c.dwMaxVideoFrameSize, 4);
	put_le(out, 22, c.dwMaxPayloadTransferSize, 4);
	put_le(out, 26, c.dwClockFrequency, 4);
	out[30] = c.bmFramingInfo;
	out[31] = c.bPreferedVersion;
	out[32] = c.bMinVersion;
	out[33] = c.bMaxVersion;
	return out;
}

uvc_streaming_control decode_streaming_control(const std::vector<uint8_t> &in)
{
	uvc_streaming_control c{};
	c.bmHint = static_cast<uint16_t>(get_le(in, 0, 2));
	c.bFormatIndex = static_cast<uint8_t>(get_le(in, 2, 1));
	c.bFrameIndex = static_cast<uint8_t>(get_le(in, 3, 1));
	c.dwFrameInterval = get_le(in, 4, 4);
	c.wKeyFrameRate = static_cast<uint16_t>(get_le(in, 8, 2));
	c.wPFrameRate = static_cast<uint16_t>(get_le(in, 10, 2));
	c.wCompQuality = static_cast<uint16_t>(get_le(in, 12, 2));
	c.wCompWindowSize = static_cast<uint16_t>(get_le(in, 14, 2));
	c.wDelay = static_cast<uint16_t>(get_le(in, 16, 2));
	c.dwMaxVideoFrameSize = get_le(in, 18, 4);
	c.dwMaxPayloadTransferSize = get_le(in, 22, 4);
	c.dwClockFrequency = get_le(in, 26, 4);
	c.bmFramingInfo = static_cast<uint8_t>(get_le(in, 30, 1));
	c.bPreferedVersion = static_cast<uint8_t>(get_le(in, 31, 1));
	c.bMinVersion = static_cast<uint8_t>(get_le(in, 32, 1));
	c.bMaxVersion = static_cast<uint8_t>(get_le(in, 33, 1));
	return c;
}

// ---------------------------------------------------------------------------------------
// The node's open files
// ---------------------------------------------------------------------------------------

class UvcGadgetFile : public File
{
public:
	explicit UvcGadgetFile(std::weak_ptr<UvcGadget> gadget) : gadget_(std::move(gadget)) {}

	int ioctl(unsigned long request, void *arg) override
	{
		auto g = gadget_.lock();
		return g ? g->ioctl(this, request, arg) : -ENODEV;
	}
	void *mmap(void *, size_t length, int prot, int flags, off_t offset, int *err) override
	{
		auto g = gadget_.lock();
		if (!g) {
			*err = ENODEV;
			return MAP_FAILED;
		}
		return g->impl_queue().mmap(length, prot, flags, offset, err);
	}
	unsigned poll() override
	{
		auto g = gadget_.lock();
		return g ? g->poll(this) : (kReadable | kWritable | kException);
	}
	void release() override
	{
		if (auto g = gadget_.lock())
			g->release(this);
	}

	// Guarded by the gadget's mutex.
	uint32_t subscribed = 0; // bit n: UVC_EVENT_FIRST + n
	std::deque<v4l2_event> events;
	uint32_t sequence = 0;
	bool released = false;

private:
	std::weak_ptr<UvcGadget> gadget_;
};

// ---------------------------------------------------------------------------------------
// The gadget
// ---------------------------------------------------------------------------------------

struct UvcGadget::Impl {
	explicit Impl(const UvcGadgetConfig &c) : config(c), queue(queue_config())
	{
		queue.set_plane_size(sizeimage);
		// The function's pump sends a buffer as soon as it is queued: a reading host
		// wakes at once instead of at its next poll slice. Called without the queue's
		// lock and, from QBUF and STREAMON, without the function's.
		queue.buf_queued = [this] {
			std::lock_guard<std::mutex> lock(mutex);
			cv.notify_all();
		};
	}

	static Vb2Queue::Config queue_config()
	{
		Vb2Queue::Config q;
		q.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
		q.mmap = true;
		q.dmabuf = true;
		q.userptr = true;
		q.max_buffers = 32;
		q.return_count = true;
		// The queue has no owner: only the SETUP subscriber's close frees it.
		q.owned = false;
		return q;
	}

	const UvcGadgetConfig &config;
	std::mutex mutex;
	std::condition_variable cv;
	std::vector<std::weak_ptr<UvcGadgetFile>> files;
	UvcGadgetFile *setup_owner = nullptr;
	bool unbound = false;

	// Bus
	bool configured = false; // SET_CONFIGURATION(1) from the host
	int speed = USB_SPEED_HIGH;
	State state = State::Disconnected;
	bool ep_enabled = false;
	bool alt1_seen = false;			// ep->mult is set from here on
	std::shared_ptr<ControlTransfer> setup; // the last class SETUP
	bool setup_answered = false;
	std::shared_ptr<ControlTransfer> set_interface; // delayed status, until STREAMON

	// Video
	bool requests_allocated = false; // VIDIOC_STREAMON done, not yet VIDIOC_STREAMOFF
	bool disconnected = false;	 // queue flagged after an endpoint shutdown
	uint32_t fourcc = V4L2_PIX_FMT_YUYV;
	uint32_t width = 320;
	uint32_t height = 240;
	uint32_t sizeimage = 153600;
	uint8_t bpp = 16;
	Vb2Queue queue;

	// Observations
	int double_streamon = 0;
	int reqbufs_before_alt = 0;
	int responses = 0;
	int late_responses = 0;

	void notify()
	{
		cv.notify_all();
		Platform::instance().notify();
	}

	void complete(const std::shared_ptr<ControlTransfer> &t, ControlResult::Status status,
		      std::vector<uint8_t> data = {})
	{
		if (!t || t->done_)
			return;
		t->result_.status = status;
		t->result_.data = std::move(data);
		t->done_ = true;
		cv.notify_all();
	}

	void queue_event(uint32_t type, const void *payload, size_t size)
	{
		uint32_t bit = 1u << (type - UVC_EVENT_FIRST);
		timespec ts;
		clock_gettime(CLOCK_MONOTONIC, &ts);
		for (auto &w : files) {
			auto f = w.lock();
			if (!f || f->released || !(f->subscribed & bit))
				continue;
			uint32_t same = 0;
			for (const v4l2_event &e : f->events)
				same += e.type == type;
			if (same >= kMaxEventsPerType) {
				auto it = std::find_if(
					f->events.begin(), f->events.end(),
					[&](const v4l2_event &e) { return e.type == type; });
				f->events.erase(it);
			}
			v4l2_event ev{};
			ev.type = type;
			if (payload)
				std::memcpy(ev.u.data, payload, std::min(size, sizeof(ev.u.data)));
			ev.sequence = f->sequence++;
			ev.timestamp = ts;
			f->events.push_back(ev);
		}
		notify();
	}

	// The streaming endpoint is disabled (host alt 0, disconnect, reset): its requests
	// complete with -ESHUTDOWN.
	void streaming_endpoint_shutdown()
	{
		if (!ep_enabled)
			return;
		ep_enabled = false;
		if (requests_allocated) {
			disconnected = true;
			queue.return_all(true);
		}
	}

	// The function's disable hook.
	void function_disable()
	{
		uvc_event ev{};
		queue_event(UVC_EVENT_DISCONNECT, &ev, sizeof(ev));
		state = State::Disconnected;
		streaming_endpoint_shutdown();
		complete(set_interface, ControlResult::Status::NoDevice);
		set_interface.reset();
	}

	// usb_function_deactivate(): the pull-up goes off and the host sees a disconnect.
	void deactivate()
	{
		setup_owner = nullptr;
		if (configured) {
			function_disable();
			configured = false;
		}
		complete(setup, ControlResult::Status::NoDevice);
		// uvc_v4l2_disable(): video off and every buffer released.
		requests_allocated = false;
		disconnected = false;
		queue.free_all();
		notify();
	}

	void unsubscribe(UvcGadgetFile *f, uint32_t type)
	{
		if (type == V4L2_EVENT_ALL) {
			// Drops the subscriptions but not the SETUP slot: only close() frees it.
			f->subscribed = 0;
			f->events.clear();
			return;
		}
		if (type < UVC_EVENT_FIRST || type > UVC_EVENT_LAST)
			return;
		f->subscribed &= ~(1u << (type - UVC_EVENT_FIRST));
		std::erase_if(f->events, [&](const v4l2_event &e) { return e.type == type; });
		if (type == UVC_EVENT_SETUP && setup_owner == f)
			deactivate();
	}

	// Composite's handling of standard requests that the model knows.
	void standard_request(const std::shared_ptr<ControlTransfer> &t)
	{
		const usb_ctrlrequest &s = t->setup_;
		uint16_t value = le16(s.wValue), index = le16(s.wIndex);
		using St = ControlResult::Status;
		switch (s.bRequest) {
		case USB_REQ_GET_STATUS:
			complete(t, St::Ok, {0, 0});
			return;
		case USB_REQ_SET_CONFIGURATION:
			if (configured) {
				function_disable();
				configured = false;
			}
			if (value == 1) {
				configured = true;
				// Every configuration selects alt 0 on the control interface.
				if (state == State::Disconnected) {
					uvc_event ev{};
					ev.speed = static_cast<usb_device_speed>(speed);
					queue_event(UVC_EVENT_CONNECT, &ev, sizeof(ev));
					state = State::Connected;
				}
				if (config.bulk)
					ep_enabled = true;
			} else if (value != 0) {
				complete(t, St::Stall);
				return;
			}
			complete(t, St::Ok);
			return;
		case USB_REQ_GET_INTERFACE:
			if (!configured) {
				complete(t, St::Stall);
				return;
			}
			complete(t, St::Ok,
				 {static_cast<uint8_t>(index == config.streaming_intf &&
						       ep_enabled && !config.bulk)});
			return;
		case USB_REQ_SET_INTERFACE:
			if (!configured) {
				complete(t, St::Stall);
				return;
			}
			if (index == config.control_intf) {
				complete(t, value == 0 ? St::Ok : St::Stall);
				return;
			}
			if (index != config.streaming_intf) {
				complete(t, St::Stall);
				return;
			}
			set_streaming_alt(t, value);
			return;
		default:
			complete(t, St::Stall);
			return;
		}
	}

	void set_streaming_alt(const std::shared_ptr<ControlTransfer> &t, uint16_t alt)
	{
		using St = ControlResult::Status;
		if (config.bulk || alt > 1) {
			complete(t, alt == 0 ? St::Ok : St::Stall);
			return;
		}
		if (alt == 0) {
			if (state == State::Streaming) {
				streaming_endpoint_shutdown();
				uvc_event ev{};
				queue_event(UVC_EVENT_STREAMOFF, &ev, sizeof(ev));
				state = State::Connected;
			}
			complete(t, St::Ok);
			return;
		}
		alt1_seen = true;
		if (state != State::Connected) {
			complete(t, St::Ok);
			return;
		}
		ep_enabled = true;
		uvc_event ev{};
		queue_event(UVC_EVENT_STREAMON, &ev, sizeof(ev));
		// USB_GADGET_DELAYED_STATUS: answered by VIDIOC_STREAMON.
		set_interface = t;
	}

	void submit(const std::shared_ptr<ControlTransfer> &t)
	{
		using St = ControlResult::Status;
		const usb_ctrlrequest &s = t->setup_;
		if (unbound || !setup_owner) {
			complete(t, St::NoDevice);
			return;
		}
		uint8_t type = s.bRequestType & USB_TYPE_MASK;
		if (t->raw_) {
			setup = t;
			setup_answered = false;
			uvc_event ev{};
			ev.req = s;
			queue_event(UVC_EVENT_SETUP, &ev, sizeof(ev));
			return;
		}
		bool set_config =
			type == USB_TYPE_STANDARD && s.bRequest == USB_REQ_SET_CONFIGURATION;
		if (!configured && !set_config && type != USB_TYPE_STANDARD) {
			complete(t, St::Stall);
			return;
		}
		if (type == USB_TYPE_STANDARD) {
			standard_request(t);
			return;
		}
		if (type != USB_TYPE_CLASS || le16(s.wLength) > 64) {
			complete(t, St::Stall);
			return;
		}
		// A new SETUP replaces the one the application may still be answering.
		setup = t;
		setup_answered = false;
		uvc_event ev{};
		ev.req = s;
		queue_event(UVC_EVENT_SETUP, &ev, sizeof(ev));
	}

	int send_response(const uvc_request_data *data)
	{
		responses++;
		if (!setup)
			return -EINVAL;
		if (setup_answered)
			return -EBUSY;
		setup_answered = true;
		if (setup->done_ || setup->abandoned_) {
			late_responses++;
			return 0;
		}
		using St = ControlResult::Status;
		if (data->length < 0) {
			complete(setup, St::Stall);
			return 0;
		}
		const usb_ctrlrequest &s = setup->setup_;
		uint32_t n =
			std::min<uint32_t>(static_cast<uint32_t>(data->length), le16(s.wLength));
		if (s.bRequestType & USB_DIR_IN) {
			std::vector<uint8_t> bytes(n, 0xee); // beyond 60: the kernel's stack
			std::copy_n(data->data, std::min<size_t>(n, 60), bytes.begin());
			complete(setup, St::Ok, std::move(bytes));
			return 0;
		}
		uint32_t received =
			std::min<uint32_t>(n, static_cast<uint32_t>(setup->out_.size()));
		complete(setup, St::Ok);
		uvc_event ev{};
		ev.data.length = static_cast<int32_t>(std::min<uint32_t>(received, 60));
		std::copy_n(setup->out_.begin(), ev.data.length, ev.data.data);
		queue_event(UVC_EVENT_DATA, &ev, sizeof(ev));
		return 0;
	}

	// TRY_FMT / S_FMT: the closest frame of every linked format of the same kind.
	int try_format(v4l2_format *fmt)
	{
		if (fmt->type != V4L2_BUF_TYPE_VIDEO_OUTPUT)
			return -EINVAL;
		const UvcFormatConfig *format = nullptr;
		for (const auto &f : config.formats)
			if (f.fourcc() && f.fourcc() == fmt->fmt.pix.pixelformat) {
				format = &f;
				break;
			}
		if (!format)
			return -EINVAL;
		uint32_t rw = fmt->fmt.pix.width & 0xffff, rh = fmt->fmt.pix.height & 0xffff;
		const UvcFrameConfig *best = nullptr;
		uint64_t best_d = UINT64_MAX;
		for (const auto &f : config.formats) {
			if (f.mjpeg != format->mjpeg)
				continue;
			for (const auto &fr : f.frames) {
				uint64_t inter =
					static_cast<uint64_t>(std::min<uint32_t>(fr.width, rw)) *
					std::min<uint32_t>(fr.height, rh);
				uint64_t d = static_cast<uint64_t>(fr.width) * fr.height +
					     static_cast<uint64_t>(rw) * rh - 2 * inter;
				if (d < best_d) {
					best_d = d;
					best = &fr;
				}
			}
		}
		if (!best)
			return -EINVAL;
		v4l2_pix_format &p = fmt->fmt.pix;
		p.width = best->width;
		p.height = best->height;
		p.field = V4L2_FIELD_NONE;
		p.colorspace = V4L2_COLORSPACE_SRGB;
		p.priv = 0xfeedcafe;
		if (format->mjpeg) {
			p.bytesperline = 0;
			p.sizeimage = best->max_video_frame_buffer_size;
		} else {
			p.bytesperline = format->bits_per_pixel * best->width / 8;
			p.sizeimage = p.bytesperline * best->height;
		}
		return 0;
	}

	const UvcFormatConfig *format_by_fourcc(uint32_t pixelformat) const
	{
		for (const auto &f : config.formats)
			if (f.fourcc() && f.fourcc() == pixelformat)
				return &f;
		return nullptr;
	}

	int enum_framesizes(v4l2_frmsizeenum *fs) const
	{
		const UvcFormatConfig *format = format_by_fourcc(fs->pixel_format);
		if (!format || fs->index >= format->frames.size())
			return -EINVAL;
		const UvcFrameConfig *match = nullptr;
		for (const auto &f : config.formats) {
			if (f.mjpeg != format->mjpeg)
				continue;
			if (fs->index < f.frames.size())
				match = &f.frames[fs->index]; // the last match wins
		}
		fs->type = V4L2_FRMSIZE_TYPE_DISCRETE;
		fs->discrete.width = match->width;
		fs->discrete.height = match->height;
		return 0;
	}

	int enum_frameintervals(v4l2_frmivalenum *fi) const
	{
		const UvcFormatConfig *format = format_by_fourcc(fi->pixel_format);
		if (!format)
			return -EINVAL;
		for (const auto &fr : format->frames) {
			if (fr.width != fi->width || fr.height != fi->height)
				continue;
			if (fi->index >= fr.intervals.size())
				return -EINVAL;
			fi->type = V4L2_FRMIVAL_TYPE_DISCRETE;
			fi->discrete.numerator = fr.intervals[fi->index];
			fi->discrete.denominator = 10000000;
			simplify_fraction(&fi->discrete.numerator, &fi->discrete.denominator);
			return 0;
		}
		return -EINVAL;
	}

	int ioctl(UvcGadgetFile *f, std::unique_lock<std::mutex> &lock, unsigned long request,
		  void *arg);
};

UvcGadget::UvcGadget(UvcGadgetConfig config)
    : config_(std::move(config)), impl_(std::make_unique<Impl>(config_))
{
}

UvcGadget::~UvcGadget() = default;

std::shared_ptr<File> UvcGadget::open(int, int *err)
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	if (impl_->unbound) {
		*err = ENODEV;
		return nullptr;
	}
	auto f = std::make_shared<UvcGadgetFile>(weak_from_this());
	std::erase_if(impl_->files, [](const auto &w) { return w.expired(); });
	impl_->files.push_back(f);
	return f;
}

int UvcGadget::Impl::ioctl(UvcGadgetFile *f, std::unique_lock<std::mutex> &lock,
			   unsigned long request, void *arg)
{
	switch (request) {
	case VIDIOC_QUERYCAP: {
		auto *cap = static_cast<v4l2_capability *>(arg);
		std::memset(cap, 0, sizeof(*cap));
		std::snprintf(reinterpret_cast<char *>(cap->driver), sizeof(cap->driver), "g_uvc");
		std::snprintf(reinterpret_cast<char *>(cap->card), sizeof(cap->card), "%s",
			      config.card.c_str());
		std::snprintf(reinterpret_cast<char *>(cap->bus_info), sizeof(cap->bus_info), "%s",
			      config.bus_info.c_str());
		cap->version = LINUX_VERSION_CODE;
		cap->device_caps = 0x04200002;
		cap->capabilities = 0x84200002;
		return 0;
	}
	case VIDIOC_G_PRIORITY:
		*static_cast<uint32_t *>(arg) = V4L2_PRIORITY_DEFAULT;
		return 0;
	case VIDIOC_S_PRIORITY:
		return *static_cast<uint32_t *>(arg) <= V4L2_PRIORITY_RECORD ? 0 : -EINVAL;
	case VIDIOC_ENUM_FMT: {
		auto *d = static_cast<v4l2_fmtdesc *>(arg);
		if (d->type != V4L2_BUF_TYPE_VIDEO_OUTPUT || d->index >= config.formats.size())
			return -EINVAL;
		const UvcFormatConfig &fmt = config.formats[d->index];
		if (!fmt.fourcc())
			return -EINVAL;
		uint32_t index = d->index, type = d->type;
		std::memset(d, 0, sizeof(*d));
		d->index = index;
		d->type = type;
		d->pixelformat = fmt.fourcc();
		d->flags = fmt.mjpeg ? V4L2_FMT_FLAG_COMPRESSED : 0;
		std::snprintf(reinterpret_cast<char *>(d->description), sizeof(d->description),
			      "%s", format_description(d->pixelformat));
		return 0;
	}
	case VIDIOC_G_FMT: {
		auto *fmt = static_cast<v4l2_format *>(arg);
		if (fmt->type != V4L2_BUF_TYPE_VIDEO_OUTPUT)
			return -EINVAL;
		v4l2_pix_format &p = fmt->fmt.pix;
		std::memset(&p, 0, sizeof(p));
		p.width = width;
		p.height = height;
		p.pixelformat = fourcc;
		p.field = V4L2_FIELD_NONE;
		p.bytesperline = bpp * width / 8;
		p.sizeimage = sizeimage;
		p.colorspace = V4L2_COLORSPACE_SRGB;
		p.priv = 0xfeedcafe;
		return 0;
	}
	case VIDIOC_TRY_FMT:
		return try_format(static_cast<v4l2_format *>(arg));
	case VIDIOC_S_FMT: {
		auto *fmt = static_cast<v4l2_format *>(arg);
		int r = try_format(fmt);
		if (r < 0)
			return r;
		// The kernel derives bpp from the new bytesperline and the previous width.
		bpp = static_cast<uint8_t>(fmt->fmt.pix.bytesperline * 8 / width);
		fourcc = fmt->fmt.pix.pixelformat;
		width = fmt->fmt.pix.width;
		height = fmt->fmt.pix.height;
		sizeimage = fmt->fmt.pix.sizeimage;
		queue.set_plane_size(sizeimage);
		return 0;
	}
	case VIDIOC_ENUM_FRAMESIZES:
		return enum_framesizes(static_cast<v4l2_frmsizeenum *>(arg));
	case VIDIOC_ENUM_FRAMEINTERVALS:
		return enum_frameintervals(static_cast<v4l2_frmivalenum *>(arg));
	case VIDIOC_SUBSCRIBE_EVENT: {
		auto *sub = static_cast<v4l2_event_subscription *>(arg);
		if (sub->type < UVC_EVENT_FIRST || sub->type > UVC_EVENT_LAST)
			return -EINVAL;
		if (sub->type == UVC_EVENT_SETUP) {
			if (setup_owner)
				return -EBUSY;
			setup_owner = f;
			notify(); // usb_function_activate(): the pull-up comes on
		}
		f->subscribed |= 1u << (sub->type - UVC_EVENT_FIRST);
		return 0;
	}
	case VIDIOC_UNSUBSCRIBE_EVENT:
		unsubscribe(f, static_cast<v4l2_event_subscription *>(arg)->type);
		return 0;
	case VIDIOC_DQEVENT: {
		auto *ev = static_cast<v4l2_event *>(arg);
		while (f->events.empty()) {
			if (f->status_flags() & O_NONBLOCK)
				return -ENOENT;
			cv.wait(lock);
			if (unbound)
				return -ENODEV;
		}
		*ev = f->events.front();
		f->events.pop_front();
		ev->pending = static_cast<uint32_t>(f->events.size());
		return 0;
	}
	case UVCIOC_SEND_RESPONSE:
		return send_response(static_cast<uvc_request_data *>(arg));
	default:
		return -ENOTTY;
	}
}

Vb2Queue &UvcGadget::impl_queue()
{
	return impl_->queue;
}

int UvcGadget::ioctl(UvcGadgetFile *file, unsigned long request, void *arg)
{
	std::unique_lock<std::mutex> lock(impl_->mutex);
	if (impl_->unbound)
		return -ENODEV;
	switch (request) {
	case VIDIOC_EXPBUF:
	case VIDIOC_CREATE_BUFS:
	case VIDIOC_PREPARE_BUF:
		return -ENOTTY;
	default:
		break;
	}
	if (!Vb2Queue::handles(request))
		return impl_->ioctl(file, lock, request, arg);

	// Buffer ioctls run without the function's lock: a blocking DQBUF waits inside the
	// queue, as the kernel drops its lock while it waits.
	const bool nonblock = file->status_flags() & O_NONBLOCK;
	switch (request) {
	case VIDIOC_REQBUFS: {
		auto *req = static_cast<v4l2_requestbuffers *>(arg);
		// The request size is computed from ep->mult, which stays 0 until the host first
		// selects the streaming alternate setting: a division by zero in 6.1.
		if (req->count > 0 && !config_.bulk && !impl_->alt1_seen) {
			impl_->reqbufs_before_alt++;
			std::fprintf(stderr,
				     "vplatform: uvc gadget: VIDIOC_REQBUFS before the host "
				     "ever selected the streaming alternate setting: "
				     "division by zero in the kernel\n");
			return -EINVAL;
		}
		lock.unlock();
		return impl_->queue.ioctl(file, request, arg, nonblock);
	}
	case VIDIOC_STREAMON: {
		lock.unlock();
		int r = impl_->queue.ioctl(file, request, arg, nonblock);
		if (r < 0)
			return r;
		lock.lock();
		if (impl_->requests_allocated) {
			impl_->double_streamon++;
			std::fprintf(stderr, "vplatform: uvc gadget: VIDIOC_STREAMON without "
					     "VIDIOC_STREAMOFF: kernel BUG_ON in the request "
					     "allocator\n");
			return -EBUSY;
		}
		impl_->requests_allocated = true;
		impl_->complete(impl_->set_interface, ControlResult::Status::Ok);
		impl_->set_interface.reset();
		impl_->state = State::Streaming;
		impl_->notify();
		return 0;
	}
	case VIDIOC_STREAMOFF: {
		if (*static_cast<int *>(arg) != V4L2_BUF_TYPE_VIDEO_OUTPUT)
			return -EINVAL;
		impl_->requests_allocated = false;
		impl_->disconnected = false;
		lock.unlock();
		impl_->queue.ioctl(file, request, arg, nonblock);
		impl_->notify();
		return 0;
	}
	default:
		lock.unlock();
		return impl_->queue.ioctl(file, request, arg, nonblock);
	}
}

unsigned UvcGadget::poll(UvcGadgetFile *file)
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	if (impl_->unbound)
		return kReadable | kWritable | kException;
	unsigned mask = file->events.empty() ? 0 : kException;
	return mask | (impl_->queue.poll() & (kReadable | kWritable));
}

void UvcGadget::release(UvcGadgetFile *file)
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	file->released = true;
	if (impl_->setup_owner == file)
		impl_->deactivate();
	std::erase_if(impl_->files, [&](const auto &w) {
		auto f = w.lock();
		return !f || f.get() == file;
	});
}

void UvcGadget::unbind()
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	impl_->unbound = true;
	impl_->complete(impl_->setup, ControlResult::Status::NoDevice);
	impl_->complete(impl_->set_interface, ControlResult::Status::NoDevice);
	impl_->configured = false;
	impl_->ep_enabled = false;
	impl_->notify();
}

void UvcGadget::inject_event(uint32_t type, const uvc_event &payload)
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	impl_->queue_event(type, &payload, sizeof(payload));
}

UvcGadget::State UvcGadget::state() const
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	return impl_->state;
}

bool UvcGadget::pullup() const
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	return impl_->setup_owner != nullptr && !impl_->unbound;
}

bool UvcGadget::streaming_endpoint_enabled() const
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	return impl_->ep_enabled;
}

int UvcGadget::double_streamon_count() const
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	return impl_->double_streamon;
}

int UvcGadget::responses() const
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	return impl_->responses;
}

int UvcGadget::late_responses() const
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	return impl_->late_responses;
}

uint32_t UvcGadget::buffer_count() const
{
	return impl_->queue.count();
}

int UvcGadget::reqbufs_before_streaming_alt_count() const
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	return impl_->reqbufs_before_alt;
}

v4l2_pix_format UvcGadget::format() const
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	v4l2_pix_format f{};
	f.width = impl_->width;
	f.height = impl_->height;
	f.pixelformat = impl_->fourcc;
	f.sizeimage = impl_->sizeimage;
	f.field = V4L2_FIELD_NONE;
	f.bytesperline = impl_->bpp * impl_->width / 8;
	f.colorspace = V4L2_COLORSPACE_SRGB;
	return f;
}

bool UvcGadget::wait_pullup(std::chrono::milliseconds timeout)
{
	std::unique_lock<std::mutex> lock(impl_->mutex);
	return impl_->cv.wait_for(lock, timeout,
				  [&] { return impl_->setup_owner && !impl_->unbound; });
}

void UvcGadget::bus_submit(const std::shared_ptr<ControlTransfer> &transfer)
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	impl_->submit(transfer);
}

ControlResult UvcGadget::bus_wait(const std::shared_ptr<ControlTransfer> &t,
				  std::chrono::milliseconds timeout)
{
	std::unique_lock<std::mutex> lock(impl_->mutex);
	if (!impl_->cv.wait_for(lock, timeout, [&] { return t->done_.load(); })) {
		t->abandoned_ = true;
		ControlResult r;
		r.status = ControlResult::Status::Timeout;
		return r;
	}
	return t->result_;
}

void UvcGadget::bus_disconnect()
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	if (impl_->configured) {
		impl_->function_disable();
		impl_->configured = false;
	}
	impl_->complete(impl_->setup, ControlResult::Status::NoDevice);
	impl_->notify();
}

std::optional<HostFrame> UvcGadget::bus_read_frame(std::chrono::milliseconds timeout)
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	std::unique_lock<std::mutex> lock(impl_->mutex);
	for (;;) {
		// The host polls the endpoint; the pump runs only while it is enabled and the
		// application has streamed on.
		if (impl_->ep_enabled && impl_->requests_allocated && !impl_->unbound) {
			lock.unlock();
			Vb2Queue::Active active;
			if (impl_->queue.take(&active)) {
				HostFrame frame;
				frame.index = active.index;
				frame.bytesused = active.bytesused;
				frame.memory_id = active.memory_id;
				frame.memory = impl_->queue.memory();
				size_t n = std::min<size_t>(active.bytesused, active.length);
				frame.bytes.assign(active.data, active.data + n);
				impl_->queue.complete(active, active.bytesused, false);
				return frame;
			}
			lock.lock();
		}
		// buf_queued wakes us; the slice covers a wake-up between the check and the wait.
		auto slice = std::min(deadline, std::chrono::steady_clock::now() +
							std::chrono::milliseconds(5));
		if (impl_->cv.wait_until(lock, slice) == std::cv_status::timeout &&
		    std::chrono::steady_clock::now() >= deadline)
			return std::nullopt;
	}
}

// ---------------------------------------------------------------------------------------
// The host
// ---------------------------------------------------------------------------------------

UsbHost::UsbHost(std::shared_ptr<UvcGadget> gadget) : gadget_(std::move(gadget)) {}

UsbHost::~UsbHost()
{
	stop_reading();
}

bool UsbHost::connect(int speed, std::chrono::milliseconds wait)
{
	if (!gadget_->wait_pullup(wait))
		return false;
	{
		std::lock_guard<std::mutex> lock(gadget_->impl_->mutex);
		gadget_->impl_->speed = speed;
	}
	return control(make_setup(USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_DEVICE,
				  USB_REQ_SET_CONFIGURATION, 1, 0, 0))
		.ok();
}

void UsbHost::disconnect()
{
	gadget_->bus_disconnect();
}

std::shared_ptr<ControlTransfer> UsbHost::submit(const usb_ctrlrequest &setup,
						 const std::vector<uint8_t> &out)
{
	auto t = std::make_shared<ControlTransfer>();
	t->setup_ = setup;
	t->out_ = out;
	gadget_->bus_submit(t);
	return t;
}

std::shared_ptr<ControlTransfer> UsbHost::submit_raw(const usb_ctrlrequest &setup,
						     const std::vector<uint8_t> &out)
{
	auto t = std::make_shared<ControlTransfer>();
	t->setup_ = setup;
	t->out_ = out;
	t->raw_ = true;
	gadget_->bus_submit(t);
	return t;
}

ControlResult UsbHost::wait(const std::shared_ptr<ControlTransfer> &transfer)
{
	return gadget_->bus_wait(transfer, timeout_);
}

ControlResult UsbHost::control(const usb_ctrlrequest &setup, const std::vector<uint8_t> &out)
{
	// The default control pipe carries one transfer at a time: a second request waits until
	// the first is answered or times out, as on a real bus.
	std::lock_guard<std::mutex> ep0(ep0_);
	return wait(submit(setup, out));
}

ControlResult UsbHost::class_get(uint8_t request, uint8_t intf, uint8_t entity, uint8_t selector,
				 uint16_t length)
{
	return control(make_setup(USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE, request,
				  static_cast<uint16_t>(selector << 8),
				  static_cast<uint16_t>(entity << 8 | intf), length));
}

ControlResult UsbHost::class_set(uint8_t intf, uint8_t entity, uint8_t selector,
				 const std::vector<uint8_t> &data)
{
	return control(make_setup(USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE, UVC_SET_CUR,
				  static_cast<uint16_t>(selector << 8),
				  static_cast<uint16_t>(entity << 8 | intf),
				  static_cast<uint16_t>(data.size())),
		       data);
}

ControlResult UsbHost::probe_set(const uvc_streaming_control &ctrl)
{
	return class_set(gadget_->config().streaming_intf, 0, UVC_VS_PROBE_CONTROL,
			 encode_streaming_control(ctrl));
}

ControlResult UsbHost::probe_get(uint8_t request)
{
	return class_get(request, gadget_->config().streaming_intf, 0, UVC_VS_PROBE_CONTROL, 34);
}

ControlResult UsbHost::commit_set(const uvc_streaming_control &ctrl)
{
	return class_set(gadget_->config().streaming_intf, 0, UVC_VS_COMMIT_CONTROL,
			 encode_streaming_control(ctrl));
}

ControlResult UsbHost::commit_get(uint8_t request)
{
	return class_get(request, gadget_->config().streaming_intf, 0, UVC_VS_COMMIT_CONTROL, 34);
}

std::optional<uvc_streaming_control> UsbHost::negotiate(uint8_t format, uint8_t frame,
							uint32_t interval)
{
	uvc_streaming_control c{};
	c.bmHint = 1;
	c.bFormatIndex = format;
	c.bFrameIndex = frame;
	c.dwFrameInterval = interval;
	if (!probe_set(c).ok())
		return std::nullopt;
	ControlResult r = probe_get();
	if (!r.ok() || r.data.size() != 34)
		return std::nullopt;
	c = decode_streaming_control(r.data);
	if (!commit_set(c).ok())
		return std::nullopt;
	return c;
}

ControlResult UsbHost::set_interface(uint8_t intf, uint8_t alt)
{
	return control(make_setup(USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_INTERFACE,
				  USB_REQ_SET_INTERFACE, alt, intf, 0));
}

ControlResult UsbHost::select_streaming(bool on)
{
	return set_interface(gadget_->config().streaming_intf, on ? 1 : 0);
}

std::optional<HostFrame> UsbHost::read_frame(std::chrono::milliseconds timeout)
{
	return gadget_->bus_read_frame(timeout);
}

void UsbHost::start_reading(double fps)
{
	stop_reading();
	{
		std::lock_guard<std::mutex> lock(mutex_);
		reading_ = true;
	}
	reader_ = std::thread([this, fps] {
		using clock = std::chrono::steady_clock;
		auto period = fps > 0 ? std::chrono::duration_cast<clock::duration>(
						std::chrono::duration<double>(1.0 / fps))
				      : clock::duration::zero();
		auto next = clock::now();
		for (;;) {
			{
				std::unique_lock<std::mutex> lock(mutex_);
				if (period.count() > 0)
					cv_.wait_until(lock, next, [&] { return !reading_; });
				if (!reading_)
					return;
			}
			next += period;
			std::optional<HostFrame> f = read_frame(std::chrono::milliseconds(20));
			if (f) {
				std::lock_guard<std::mutex> lock(mutex_);
				frames_.push_back(std::move(*f));
				cv_.notify_all();
			}
		}
	});
}

void UsbHost::stop_reading()
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		reading_ = false;
		cv_.notify_all();
	}
	if (reader_.joinable())
		reader_.join();
}

bool UsbHost::wait_frames(size_t count, std::chrono::milliseconds timeout)
{
	std::unique_lock<std::mutex> lock(mutex_);
	return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
}

std::vector<HostFrame> UsbHost::frames() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return frames_;
}

size_t UsbHost::frame_count() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return frames_.size();
}

} // namespace vp
