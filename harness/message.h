// What a message box sends, split as Pd splits it: a float ("2.5"), or a
// selector with an optional float ("sweep 3", "bang"). Shared by the test
// host, which delivers it to an object, and the models, which take it.
#pragma once

#include <cstdlib>
#include <string>

namespace kt {

struct MessageText {
    bool isFloat = false;
    std::string sel;
    float value = 0;  // the float, or the selector's argument (0 if none)
};

inline MessageText parseMessage(const std::string &text)
{
    MessageText p;
    size_t sp = text.find(' ');
    std::string head = text.substr(0, sp), arg = sp == std::string::npos ? "" : text.substr(sp + 1);
    char *end = nullptr;
    float v = std::strtof(head.c_str(), &end);
    if (!head.empty() && *end == 0) {
        p.isFloat = true;
        p.value = v;
        return p;
    }
    p.sel = head;
    p.value = arg.empty() ? 0.0f : std::strtof(arg.c_str(), nullptr);
    return p;
}

}  // namespace kt
