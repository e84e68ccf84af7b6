// Where a JSON object text stops parsing, for messages a person can act on.
#pragma once

#include <string_view>

// Line and column (each from 1) at which JsonUtil::parse(text, hash) fails;
// false when the text parses.
bool json_error_place(std::string_view text, unsigned& line, unsigned& column);
