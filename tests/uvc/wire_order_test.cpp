// SPDX-License-Identifier: MIT
// Control values between the CPU's byte order and the wire's little-endian bytes, for both
// byte orders whatever this machine's is: a table of elements as each CPU stores them.
#include <bit>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

#include "uvc/wire_order.h"

namespace
{

using tavrix::uvc::element_from_wire;
using tavrix::uvc::element_to_wire;

struct Case {
	uint32_t value;
	size_t size;
	std::vector<uint8_t> wire;
};

const Case kCases[] = {
	{0x7f, 1, {0x7f}},
	{0x1234, 2, {0x34, 0x12}},
	{0xff00, 2, {0x00, 0xff}},
	{0x11223344, 4, {0x44, 0x33, 0x22, 0x11}},
	{0x80000001, 4, {0x01, 0x00, 0x00, 0x80}},
};

// `value` stored as a CPU of byte order `order` stores an element of `size` bytes.
std::vector<uint8_t> stored(uint32_t value, size_t size, std::endian order)
{
	std::vector<uint8_t> b(size);
	for (size_t i = 0; i < size; i++) {
		const size_t shift = 8 * (order == std::endian::little ? i : size - 1 - i);
		b[i] = static_cast<uint8_t>(value >> shift);
	}
	return b;
}

template <std::endian Order>
void check_order()
{
	for (const Case &c : kCases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.value << " size " << c.size);
		const std::vector<uint8_t> element = stored(c.value, c.size, Order);
		std::vector<uint8_t> wire(c.size);
		element_to_wire<Order>(wire.data(), element.data(), c.size);
		EXPECT_EQ(wire, c.wire);

		std::vector<uint8_t> back(c.size, 0xee);
		element_from_wire<Order>(back.data(), c.wire.data(), c.size, c.size);
		EXPECT_EQ(back, element);
	}
	// A short data stage sets the low-order bytes and keeps the rest of the value.
	std::vector<uint8_t> element = stored(0x11223344, 4, Order);
	const uint8_t data[] = {0xaa, 0xbb};
	element_from_wire<Order>(element.data(), data, 2, 4);
	EXPECT_EQ(element, stored(0x1122bbaa, 4, Order));
}

TEST(WireOrder, LittleEndianCpu)
{
	check_order<std::endian::little>();
}

TEST(WireOrder, BigEndianCpu)
{
	check_order<std::endian::big>();
}

TEST(WireOrder, ThisCpuAgreesWithItsOwnStores)
{
	const uint32_t v = 0x11223344;
	uint8_t wire[4];
	element_to_wire(wire, reinterpret_cast<const uint8_t *>(&v), 4);
	EXPECT_EQ(std::vector<uint8_t>(wire, wire + 4),
		  (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
}

} // namespace
