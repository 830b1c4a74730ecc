// The control messages both test layers send an object, and how Pd
// splits one. Shared by the real-host fixture, the test host, which
// delivers them to an object, and the models, which take them.
#pragma once

#include <cstdlib>
#include <string>

namespace kt {

// A control message for one inlet of the object under test: a float
// ("2.5"), "bang", or a selector with arguments ("sweep 3"). Inlet 0 is
// the left (signal) inlet.
struct Message {
    int inlet;
    std::string text;
};

// What a message box sends, split as Pd splits it: a float ("2.5"), or a
// selector with an optional float ("sweep 3", "bang").
struct MessageText {
    bool isFloat = false;
    std::string sel;
    float value = 0;  // the float, or the selector's argument (0 if none)
    bool hasArgument = false;  // the selector came with an argument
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
    p.hasArgument = !arg.empty();
    return p;
}

}  // namespace kt
