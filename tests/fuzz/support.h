// SPDX-License-Identifier: MIT
// What every fuzz target shares: a silent log, invariant checks that abort with a message,
// and the seed writer (TAVRIX_FUZZ_WRITE_SEEDS=<dir> makes a target write its seed corpus
// there and exit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tavrix.h"

namespace fuzz
{

// Aborts the run (libFuzzer records the input) with `what` when `ok` is false.
#define FUZZ_CHECK(ok, ...)                                                                        \
	do {                                                                                       \
		if (!(ok))                                                                         \
			::fuzz::fail(__FILE__, __LINE__, __VA_ARGS__);                             \
	} while (0)

[[noreturn]] void fail(const char *file, int line, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));

// Lines the library logged since the last clear(), kept only while capturing.
void capture_log(bool on);
std::vector<std::string> log_lines();
void clear_log();
// Lines the library logged so far, captured or not.
uint64_t log_count();

// Called from LLVMFuzzerInitialize: when TAVRIX_FUZZ_WRITE_SEEDS names a directory, writes
// each seed there (seed-NN) and exits.
void maybe_write_seeds(const std::vector<std::vector<uint8_t>> &seeds);

// Reads an input from the front; zeros past its end.
struct Cursor {
	const uint8_t *p;
	size_t n;
	bool empty() const { return n == 0; }
	uint8_t u8()
	{
		if (!n)
			return 0;
		n--;
		return *p++;
	}
	uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
	uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
	// Copies at most `want` bytes; returns how many there were.
	size_t take(uint8_t *out, size_t want)
	{
		size_t k = want < n ? want : n;
		if (k)
			std::memcpy(out, p, k);
		p += k;
		n -= k;
		return k;
	}
	std::string bytes(size_t want)
	{
		std::string s(want < n ? want : n, '\0');
		take(reinterpret_cast<uint8_t *>(s.data()), s.size());
		return s;
	}
};

// A platform table whose every call is refused (ENOSYS; closes and unmaps succeed) and
// whose paths are taken as they are: a target sets the members it serves.
tavrix_platform refusing_platform();

// Little builders for seeds.
void put8(std::vector<uint8_t> &out, uint32_t v);
void put16le(std::vector<uint8_t> &out, uint32_t v);
void put32le(std::vector<uint8_t> &out, uint32_t v);
void put32be(std::vector<uint8_t> &out, uint32_t v);

} // namespace fuzz
