// SPDX-License-Identifier: MIT
// The camera source against a hostile capture node, through the whole library: a handle
// with a V4L2 camera source streams to the model's gadget while a host reads. The camera
// is a vp::CameraDevice behind a node whose every VIDIOC_DQBUF answer is the input's:
// a frame, a failure (ENODEV, EIO, EAGAIN, EPIPE, EINVAL), an index the library never
// queued (another slot, one past the last, far beyond), a frame of 0 bytes or of more than
// the buffer holds, a gap in the sequence numbers, a frame flagged as an error, the last
// buffer handed back once more, a format change under the stream (frames and G_FMT of
// another size), or the camera unplugged (every call ENODEV from then on). While answers
// remain the node is readable; then it is a quiet camera whose next frame never comes.
//
// Checked: no crash, leak or sanitizer report; every buffer the camera hands out comes
// back to it (unless the camera itself lost track of it); the library does not spin on a node that
// has nothing new to say (VIDIOC_DQBUF calls on the quiet camera and log lines are bounded
// by the input's answers); a frame reaching the host is never larger than the function's
// frame buffer; the handle stops, and then nothing it opened or mapped is left.
//
// Input: a configuration byte, then one byte (and its arguments) per DQBUF answer.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <vector>

#include "stack.h"
#include "support.h"
#include "vplatform/v4l2_devices.h"

namespace
{

using namespace std::chrono_literals;
using fuzz::Cursor;

enum Answer : uint8_t {
	kFrame,
	kFail,
	kWrongIndex,
	kEmpty,
	kOversized,
	kSequenceGap,
	kErrorFlag,
	kReplay,
	kFormatChange,
	kUnplug,
	kAnswers
};

// The input's answers, shared by the node (on the worker) and the target.
struct Script {
	std::mutex mutex;
	std::condition_variable cv;
	Cursor in{nullptr, 0};
	bool unplugged = false;
	uint64_t calls = 0;	  // DQBUF calls
	uint64_t quiet_calls = 0; // of them, made with no answer left
	uint64_t dead_calls = 0;  // of them, made on the unplugged camera
	uint32_t sequence_offset = 0;
	uint32_t changed_size = 0; // bytes of a frame after a format change
	bool have_last = false;
	v4l2_buffer last{};
	// The buffers that are the library's as far as the node told it (allocated, handed
	// out by a dequeue, or back from a stream-off), by index.
	std::vector<bool> out;
	// An answer made the camera lose track of a buffer itself (it handed out another
	// index than the one it took), or the camera went away.
	bool lied = false;

	// The library streamed the camera off or closed it.
	bool stopped = false;

	bool done_locked() const { return in.empty() || unplugged || stopped; }
};

Script *g_script = nullptr;

class HostileFile : public vp::File
{
public:
	HostileFile(std::shared_ptr<vp::CameraDevice> camera, std::shared_ptr<vp::File> inner)
	    : camera_(std::move(camera)), inner_(std::move(inner))
	{
	}

	int ioctl(unsigned long request, void *arg) override
	{
		if (request == VIDIOC_DQBUF)
			return dqbuf(static_cast<v4l2_buffer *>(arg));
		if (request == VIDIOC_QBUF) {
			// A buffer the library does not have is still the camera's (queued, or
			// being filled): queueing it again means two users of its memory.
			std::lock_guard<std::mutex> lock(g_script->mutex);
			const uint32_t i = static_cast<v4l2_buffer *>(arg)->index;
			FUZZ_CHECK(i < g_script->out.size() && g_script->out[i],
				   "the library queued camera buffer %u, which it does not have",
				   i);
		}
		const int r = inner_->ioctl(request, arg);
		if (r == 0)
			track(request, arg);
		if (request == VIDIOC_G_FMT && r == 0) {
			std::lock_guard<std::mutex> lock(g_script->mutex);
			if (g_script->changed_size) {
				auto *f = static_cast<v4l2_format *>(arg);
				f->fmt.pix.width /= 2;
				f->fmt.pix.height /= 2;
				f->fmt.pix.sizeimage = g_script->changed_size;
			}
		}
		return r;
	}
	void *mmap(void *addr, size_t length, int prot, int flags, off_t offset, int *err) override
	{
		return inner_->mmap(addr, length, prot, flags, offset, err);
	}
	unsigned poll() override
	{
		{
			std::lock_guard<std::mutex> lock(g_script->mutex);
			if (g_script->unplugged)
				return vp::kReadable | vp::kWritable | vp::kException;
			if (!g_script->in.empty())
				return vp::kReadable;
		}
		return inner_->poll() & ~vp::kReadable;
	}
	void release() override
	{
		inner_->release();
		std::lock_guard<std::mutex> lock(g_script->mutex);
		g_script->stopped = true;
		g_script->cv.notify_all();
	}

private:
	// Who has the buffers after a successful buffer ioctl of the library's.
	void track(unsigned long request, void *arg)
	{
		std::lock_guard<std::mutex> lock(g_script->mutex);
		std::vector<bool> &out = g_script->out;
		if (request == VIDIOC_REQBUFS)
			out.assign(static_cast<v4l2_requestbuffers *>(arg)->count, true);
		else if (request == VIDIOC_STREAMOFF) {
			out.assign(out.size(), true);
			g_script->stopped = true;
			g_script->cv.notify_all();
		} else if (request == VIDIOC_QBUF)
			out[static_cast<v4l2_buffer *>(arg)->index] = false;
	}

	// The real dequeue of the camera's next frame; EAGAIN when it has no buffer to fill.
	int take_frame(v4l2_buffer *b, bool error)
	{
		camera_->capture(error);
		if (!(inner_->poll() & vp::kReadable))
			return -EAGAIN;
		return inner_->ioctl(VIDIOC_DQBUF, b);
	}

	int dqbuf(v4l2_buffer *b)
	{
		std::unique_lock<std::mutex> lock(g_script->mutex);
		Script &s = *g_script;
		s.calls++;
		if (s.unplugged) {
			s.dead_calls++;
			return -ENODEV;
		}
		if (s.in.empty()) {
			s.quiet_calls++;
			return -EAGAIN;
		}
		const uint8_t op = s.in.u8() % kAnswers;
		int r = 0;
		switch (op) {
		case kFail: {
			const int errs[] = {ENODEV, EIO, EAGAIN, EPIPE, EINVAL};
			r = -errs[s.in.u8() % 5];
			break;
		}
		case kReplay:
			if (!s.have_last) {
				r = -EAGAIN;
				break;
			}
			*b = s.last;
			// Handing out again a buffer the library has is for it to refuse; one
			// it has given back is the camera's lie.
			if (b->index < s.out.size()) {
				s.lied = s.lied || !s.out[b->index];
				s.out[b->index] = true;
			}
			break;
		case kUnplug:
			s.lied = true;
			s.unplugged = true;
			camera_->unplug();
			r = -ENODEV;
			break;
		default:
			r = take_frame(b, op == kErrorFlag);
			if (r < 0)
				break;
			switch (op) {
			case kWrongIndex: {
				const uint8_t k = s.in.u8();
				b->index += k < 128 ? 1 + k % 4 : k < 192 ? 1000 : 0x80000000u + k;
				s.lied = true;
				break;
			}
			case kEmpty:
				b->bytesused = 0;
				break;
			case kOversized:
				b->bytesused = b->length + 1 + s.in.u16();
				break;
			case kSequenceGap:
				s.sequence_offset += 2 + s.in.u16();
				break;
			case kFormatChange:
				s.changed_size = 16u * (1 + s.in.u16());
				break;
			default:
				break;
			}
			b->sequence += s.sequence_offset;
			if (b->index < s.out.size())
				s.out[b->index] = true;
			if (s.changed_size && op != kOversized && op != kEmpty)
				b->bytesused = s.changed_size;
			s.last = *b;
			s.have_last = true;
			break;
		}
		if (s.done_locked())
			s.cv.notify_all();
		return r;
	}

	std::shared_ptr<vp::CameraDevice> camera_;
	std::shared_ptr<vp::File> inner_;
};

class HostileCamera : public vp::Device
{
public:
	explicit HostileCamera(std::shared_ptr<vp::CameraDevice> camera)
	    : camera_(std::move(camera))
	{
	}
	std::shared_ptr<vp::File> open(int flags, int *err) override
	{
		std::shared_ptr<vp::File> inner = camera_->open(flags, err);
		if (!inner)
			return nullptr;
		inner->set_status_flags(flags & (O_ACCMODE | O_NONBLOCK));
		return std::make_shared<HostileFile>(camera_, std::move(inner));
	}

private:
	std::shared_ptr<vp::CameraDevice> camera_;
};

vp::NodeConfig camera_config()
{
	vp::NodeConfig c = vp::CameraDevice::default_config();
	const std::vector<vp::FrameSize> raw = {vp::FrameSize::discrete(320, 240),
						vp::FrameSize::discrete(160, 120)};
	c.formats = {{V4L2_PIX_FMT_YUYV, raw}, {V4L2_PIX_FMT_NV12, raw}};
	return c;
}

// Whether all of the camera's buffers are back with it (or it no longer streams), within
// a bound.
bool settled(vp::CameraDevice &camera)
{
	const auto until = std::chrono::steady_clock::now() + 300ms;
	for (;;) {
		vp::Vb2Queue &q = camera.queue();
		if (!q.streaming() || q.queued() + q.done() == q.count())
			return true;
		if (std::chrono::steady_clock::now() > until)
			return false;
		std::this_thread::sleep_for(200us);
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	const uint8_t config = data[0];
	Script script;
	script.in = Cursor{data + 1, size - 1};
	g_script = &script;
	const size_t answers = size - 1;

	// Bit 0: the camera delivers NV12 (converted for the host) or YUYV (passed on);
	// bit 1: the larger frame; bit 2: source and sink exchange MMAP buffers (which needs
	// the same format on both).
	uint32_t args = TAVRIX_ARG_V4L2_SOURCE;
	if (!(config & 1))
		args |= TAVRIX_ARG_SOURCE_YUYV;
	if ((config & 5) == 4)
		args |= TAVRIX_ARG_MMAP;
	const uint8_t frame = config & 2 ? 1 : 2;
	const uint32_t frame_bytes = fuzz::stack::kFrameWidth[0][frame - 1] *
				     fuzz::stack::kFrameHeight[0][frame - 1] * 2;

	auto camera = vp::CameraDevice::create(camera_config());
	const uint64_t lines_before = fuzz::log_count();
	uint64_t lines = 0;
	{
		fuzz::stack::Session session(args, std::make_shared<HostileCamera>(camera), 300ms);
		if (session.up() && session.host().negotiate(1, frame, 333333)) {
			session.set_interface_async(1);
			session.start_reading();
			// Until the camera has given every answer, and a while on the quiet
			// camera after that.
			std::unique_lock<std::mutex> lock(script.mutex);
			script.cv.wait_for(lock, 1s, [&] { return script.done_locked(); });
			// Every buffer the camera handed out comes back to it: the host reads
			// every frame, and the library gives back what it drops.
			if (!script.lied) {
				lock.unlock();
				const bool back = settled(*camera);
				lock.lock();
				FUZZ_CHECK(back, "%zu of the camera's %u buffers never came back",
					   camera->queue().count() - camera->queue().queued(),
					   camera->queue().count());
			}
			const uint64_t quiet = script.quiet_calls;
			script.cv.wait_for(lock, 5ms,
					   [&] { return script.quiet_calls > quiet + 64; });
		}
		lines = fuzz::log_count() - lines_before;
		if (std::getenv("TAVRIX_FUZZ_LOG"))
			std::fprintf(
				stderr,
				"camera: %llu dequeues (%llu quiet, %llu unplugged), %zu of %zu "
				"answer bytes left, %llu frames read (the largest %u bytes)\n",
				static_cast<unsigned long long>(script.calls),
				static_cast<unsigned long long>(script.quiet_calls),
				static_cast<unsigned long long>(script.dead_calls), script.in.n,
				answers, static_cast<unsigned long long>(session.frames_read()),
				session.largest_frame());
		FUZZ_CHECK(session.largest_frame() <= frame_bytes,
			   "a frame of %u bytes reached the host", session.largest_frame());
	}
	FUZZ_CHECK(script.quiet_calls <= 64, "%llu dequeues on a camera with nothing to give",
		   static_cast<unsigned long long>(script.quiet_calls));
	FUZZ_CHECK(script.dead_calls <= 64, "%llu dequeues on an unplugged camera",
		   static_cast<unsigned long long>(script.dead_calls));
	// A stream's start and stop take a few dozen lines; each answer a few more.
	FUZZ_CHECK(lines <= 200 + 8 * answers, "%llu log lines for %zu answers",
		   static_cast<unsigned long long>(lines), answers);
	g_script = nullptr;
	return 0;
}

namespace
{

std::vector<uint8_t> answers(uint8_t config, std::vector<uint8_t> ops)
{
	ops.insert(ops.begin(), config);
	return ops;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::stack::init();
	std::vector<std::vector<uint8_t>> seeds;
	// Frames only: passed on, converted, exchanged as MMAP, the smaller frame.
	for (uint8_t config : {0, 1, 4, 2})
		seeds.push_back(answers(config, {kFrame, kFrame, kFrame, kFrame, kFrame, kFrame}));
	// Failures between frames.
	seeds.push_back(answers(0, {kFrame, kFail, 0, kFrame, kFail, 1, kFail, 2, kFrame, kFail, 3,
				    kFail, 4, kFrame}));
	// Indices never queued, empty and oversized frames, a sequence gap, an error flag.
	seeds.push_back(
		answers(0, {kFrame, kWrongIndex, 0, kFrame, kWrongIndex, 200, kEmpty, kOversized,
			    0x10, 0x00, kSequenceGap, 5, 0, kErrorFlag, kFrame}));
	seeds.push_back(answers(1, {kFrame, kReplay, kFrame, kReplay, kReplay, kFrame}));
	seeds.push_back(answers(1, {kFrame, kFrame, kFormatChange, 0x10, 0x00, kFrame, kFrame}));
	// The camera unplugged mid-stream.
	seeds.push_back(answers(0, {kFrame, kFrame, kUnplug}));
	fuzz::maybe_write_seeds(seeds);
	return 0;
}
