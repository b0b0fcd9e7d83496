// SPDX-License-Identifier: MIT
// The USB/IP server's input, in process: each input is the byte stream of one client
// connection (OP_REQ_DEVLIST or OP_REQ_IMPORT, then CMD_SUBMIT and CMD_UNLINK records of
// any endpoint, direction, length and packet count, truncated or oversized), written into
// a socket pair whose far end then closes, and served on this thread by Server::serve in
// an inline session (Server::Options::inline_session): no thread, no clock, no timeout.
// The application owns the gadget's node for the whole process and runs on the session's
// thread (the server's pump); what it does is the input's mode (usbip_client.h).
//
// Checked: the replies parse as a stream of whole records; every RET_SUBMIT answers an URB
// the client submitted, once, with no more data than it asked for (isochronous packets
// add up to the reply's length); every RET_UNLINK answers a CMD_UNLINK; the session has
// ended when serve returns.
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "support.h"
#include "usbip_client.h"

namespace
{

vp::usbip::Server *g_server = nullptr;
uint8_t g_mode = 0;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	int sv[2];
	fuzz::usbip::connection(sv);
	// The client's bytes wait in the socket; then the client hangs up.
	fuzz::usbip::send_all(sv[1], data, size);
	shutdown(sv[1], SHUT_WR);

	g_mode = fuzz::usbip::mode_of(data, size);
	g_server->serve(sv[0]);
	FUZZ_CHECK(!g_server->attached(), "session still attached after serve");
	// The host's disconnect reaches the application now, not in the next input's session.
	fuzz::usbip::application(g_mode);
	shutdown(sv[0], SHUT_RDWR);

	std::vector<uint8_t> replies;
	uint8_t buf[65536];
	for (;;) {
		ssize_t n = recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT);
		if (n <= 0)
			break;
		replies.insert(replies.end(), buf, buf + n);
	}
	close(sv[0]);
	close(sv[1]);
	fuzz::usbip::check_replies(replies, data, size);
	return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	vp::usbip::Server::Options options;
	options.inline_session = true;
	options.pump = [] { fuzz::usbip::application(g_mode); };
	g_server = &fuzz::usbip::setup(options);
	fuzz::maybe_write_seeds(fuzz::usbip::seeds());
	return 0;
}
