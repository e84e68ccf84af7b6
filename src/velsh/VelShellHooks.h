// What the shell's completion, hint and colouring hooks share: the word
// under the cursor, code-point counts and the colouring rules.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "velsh/lineedit/LineEditor.h"

// One colouring rule: an ECMAScript regular expression and its colour.
struct HighlightRule {
  std::string pattern;
  lineedit::Color color;
};

struct CompiledHighlightRule {
  std::regex regex;
  lineedit::Color color;
};

// The 21 rules, in the order they are applied: later ones overwrite.
std::vector<HighlightRule> defaultHighlightRules();
std::vector<CompiledHighlightRule> compileHighlightRules(const std::vector<HighlightRule>& rules);
// The standard library's regular expressions recurse once per character a
// match attempt spans, so a long pasted line (an unclosed quote) would
// overflow the stack: the rules see only the line's first bytes.
constexpr size_t kHighlightRulesMaxBytes = 4096;

// Colours every match of each rule, in rule order, by code points; only
// positions inside the list are written.
void applyHighlightRules(const std::vector<CompiledHighlightRule>& rules, const std::string& line,
                         std::vector<lineedit::Color>& colours);

// Bytes of the word at the end of the text: counted back until one of the
// hooks' word-break characters (not counted) or the start.
int context_len(const char* text);
// Code points in the first `bytes` bytes, stepping by each lead byte.
int utf8str_codepoint_len(const char* text, int bytes);
