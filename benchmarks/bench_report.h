#pragma once

#include <string>

namespace tavrix_bench
{

// A line printed after the tables (keyed, so a repeated run keeps the last one).
void note(const std::string &key, const std::string &text);

} // namespace tavrix_bench
