// Numbers, booleans and bytes to text and back, the manager URL helpers,
// percent coding and wide-character conversion. Parsers return a bool and
// never throw.
#pragma once

#include <string>

#include "vantor-common/qvl-basic/core/QVSTR.h"

bool parse_decimal64(long& out, const QVSTR& text);
bool parse_decimal32(int& out, const QVSTR& text);
bool parse_hex64(unsigned long& out, const QVSTR& text);
bool parse_hex32(unsigned int& out, const QVSTR& text);
std::string& render_decimal32(std::string& out, int v);
std::string& render_decimal64(std::string& out, long v);

int hex_to_decimal(char c);
char decimal_to_hex(int v, bool lower);
std::string& render_hex8(std::string& out, unsigned char v, bool lower);
std::string& render_hex16(std::string& out, unsigned short v, bool lower);
std::string& render_hex32(std::string& out, unsigned int v, bool lower);
std::string& render_hex64(std::string& out, unsigned long v, bool lower);
// Appends; the separator, unless NUL, goes between each two bytes.
void render_bytes(std::string& out, const char* bytes, int count, bool lower, char separator);

bool parse_bool(bool& out, const QVSTR& text);
std::string& render_bool(std::string& out, bool v);

bool is_domain_char(char c);
bool is_ipv6_char(char c);

// The scheme keeps its "://".
bool parse_url(std::string& scheme, std::string& host, std::string& port, std::string& path,
               const std::string& url);
bool make_url(const std::string& scheme, const std::string& host, const std::string& port,
              const std::string& path, std::string& url);
bool make_dirigon_url(const std::string& address, std::string& url);

std::string& percent_encode(std::string& out, const QVSTR& text);
std::string& percent_decode(std::string& out, const QVSTR& text);

void ascii_to_widechar(std::wstring& out, const char* text);
int widechar_to_ascii(std::string& out, const wchar_t* text);
