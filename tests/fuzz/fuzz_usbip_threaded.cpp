// SPDX-License-Identifier: MIT
// The USB/IP server as users run it: each input is the byte stream of one client
// connection (as for fuzz_usbip), served by Server::serve on a thread of its own with the
// session's control and stream threads, the bus clock and the waits of a real session.
// The application runs on a thread of its own as well, in the input's mode
// (usbip_client.h). The client writes the whole input, reads the replies until every URB
// and unlink is answered, the server hangs up, or nothing has come for a few
// milliseconds, and then hangs up itself: mid-transfer, if transfers are still waiting.
//
// Checked: what fuzz_usbip checks of the replies; the session ends within a bound of the
// hang-up (no thread left waiting on a transfer or a frame that will never come), and the
// server holds no session afterwards.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support.h"
#include "usbip_client.h"

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

vp::usbip::Server *g_server = nullptr;
std::atomic<uint8_t> g_mode{0};

// How long the client waits for the answer to a control transfer before it sends the next
// record, for a reply before it hangs up, and at most in all.
constexpr auto kAnswer = 20ms;
constexpr auto kQuiet = 5ms;
constexpr auto kMaxSession = 300ms;
// How long the server may take to end the session after the hang-up: the stream thread's
// longest wait for a frame is 50 ms.
constexpr auto kEndBound = 2s;

void application_thread()
{
	for (;;) {
		fuzz::usbip::application(g_mode.load());
		fuzz::usbip::wait_node(1);
	}
}

// Appends what the server has sent; false once it has hung up.
bool take_replies(int fd, std::vector<uint8_t> &replies, int wait_ms)
{
	pollfd p{fd, POLLIN, 0};
	if (::poll(&p, 1, wait_ms) <= 0)
		return true;
	uint8_t buf[65536];
	for (;;) {
		ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
		if (n == 0)
			return false;
		if (n < 0)
			return true;
		replies.insert(replies.end(), buf, buf + n);
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	int sv[2];
	fuzz::usbip::connection(sv);
	g_mode = fuzz::usbip::mode_of(data, size);

	std::mutex mutex;
	std::condition_variable cv;
	bool served = false;
	std::thread server([&] {
		g_server->serve(sv[0]);
		std::lock_guard<std::mutex> lock(mutex);
		served = true;
		cv.notify_all();
	});

	// Record by record. As a host does with its control transfers, the client sends the
	// request and each control transfer once what it sent before is answered, and waits
	// for their answers; it waits for a while only.
	std::vector<uint8_t> replies;
	const auto start = Clock::now();
	bool open = true;
	auto settle = [&](size_t sent) {
		const auto from = Clock::now();
		while (open && Clock::now() - from < kAnswer &&
		       Clock::now() - start < kMaxSession &&
		       !fuzz::usbip::all_answered(replies, data, sent))
			open = take_replies(sv[1], replies, 1);
	};
	for (const fuzz::usbip::Chunk &c : fuzz::usbip::split(data, size)) {
		if (!open)
			break;
		if (c.waits)
			settle(c.offset);
		fuzz::usbip::send_all(sv[1], data + c.offset, c.length);
		if (c.waits)
			settle(c.offset + c.length);
	}
	// Then until everything is answered, the server hangs up, or it has been quiet.
	auto last = Clock::now();
	while (open && Clock::now() - start < kMaxSession &&
	       !fuzz::usbip::all_answered(replies, data, size)) {
		const size_t had = replies.size();
		open = take_replies(sv[1], replies, 1);
		if (replies.size() != had)
			last = Clock::now();
		else if (Clock::now() - last >= kQuiet)
			break;
	}
	shutdown(sv[1], SHUT_WR);
	{
		std::unique_lock<std::mutex> lock(mutex);
		const bool ended = cv.wait_for(lock, kEndBound, [&] { return served; });
		FUZZ_CHECK(ended, "the session had not ended %lld ms after the client hung up",
			   static_cast<long long>(kEndBound / 1ms));
	}
	server.join();
	FUZZ_CHECK(!g_server->attached(), "session still attached after serve");
	shutdown(sv[0], SHUT_RDWR);
	while (take_replies(sv[1], replies, 0)) {
		// until the end of what the server sent
	}
	close(sv[0]);
	close(sv[1]);
	fuzz::usbip::check_replies(replies, data, size);
	return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	g_server = &fuzz::usbip::setup(vp::usbip::Server::Options{});
	fuzz::maybe_write_seeds(fuzz::usbip::seeds());
	// The application lives as long as the process, as the gadget's node it holds.
	std::thread(application_thread).detach();
	return 0;
}
