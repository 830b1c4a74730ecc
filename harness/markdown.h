// markdown.h: the pieces of a Markdown text (the README) that a test runs.
#pragma once

#include <string>

namespace kt {

// The body of the first fenced block after `heading` in a Markdown text
// whose fence line is "```" + `info`; empty when there is none.
inline std::string fencedBlock(const std::string &text, const std::string &heading,
    const std::string &info)
{
    size_t at = text.find("\n" + heading + "\n");
    if (at == std::string::npos) return "";
    size_t end = text.find("\n## ", at + 1);
    std::string section = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t open = section.find("\n```" + info + "\n");
    if (open == std::string::npos) return "";
    open += 5 + info.size();
    size_t close = section.find("\n```", open - 1);
    return close == std::string::npos ? "" : section.substr(open, close + 1 - open);
}

}  // namespace kt
