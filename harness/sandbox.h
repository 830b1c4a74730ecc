// sandbox.h: commands run as a new user would run them: fresh folders
// outside the source and build trees, a bare environment.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <stdlib.h>

namespace kt {

inline std::string shellQuote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A fresh folder outside the source and build trees.
inline std::string freshDir(const std::string &what)
{
    std::string t = "/tmp/kestrum-" + what + "-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? buf.data() : "";
}

// Runs a command as a user whose home is `home`: nothing of this machine's
// environment but PATH goes along.
inline int runAs(const std::string &home, const std::string &cwd, const std::string &command,
    const std::string &log)
{
    const char *path = std::getenv("PATH");
    std::string cmd = "cd " + shellQuote(cwd) + " && env -i HOME=" + shellQuote(home) +
        " PATH=" + shellQuote(path ? path : "/usr/bin:/bin") + " LANG=C.UTF-8 " + command +
        " > " + shellQuote(log) + " 2>&1";
    return std::system(cmd.c_str());
}

}  // namespace kt
