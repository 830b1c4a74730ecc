// The table of controls (controls.txt) as the C++ reads it (the generated
// kestrum_controls.h): every row of the file is there, and every row makes
// sense against the others, so that a row added for a new class or pedal
// cannot reach nothing. No Pd is run.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "kestrum_controls.h"
#include "pd_test.h"

using namespace kt;

namespace {

const table::Object *objectOf(const std::string &cls, const std::string &selector)
{
    for (const auto &o : table::objects)
        if (cls == o.cls && selector == o.selector) return &o;
    return nullptr;
}

const table::Pedal *pedalOf(const std::string &name)
{
    for (const auto &p : table::pedals)
        if (name == p.name) return &p;
    return nullptr;
}

}  // namespace

// The file's rows, counted by their first word, against the arrays: a row
// the generator dropped (a character CMake reads otherwise) is missed here.
TEST(Controls, EveryRowOfTheFileIsInTheHeader)
{
    std::ifstream f(sourceDir() + "/controls.txt");
    ASSERT_TRUE(f);
    std::map<std::string, size_t> rows;
    std::vector<std::string> names;
    for (std::string line; std::getline(f, line);) {
        std::istringstream words(line);
        std::string kind, first, second;
        words >> kind >> first >> second;
        if (kind.empty() || kind[0] == '#') continue;
        rows[kind]++;
        if (kind == "control") names.push_back(first + "-" + second);
    }
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows["object"], std::size(table::objects));
    EXPECT_EQ(rows["pedal"], std::size(table::pedals));
    ASSERT_EQ(rows["control"], std::size(table::boardControls));
    for (size_t i = 0; i < names.size(); i++)
        EXPECT_EQ(names[i], std::string(table::boardControls[i].pedal) + "-" + table::boardControls[i].name);
}

// Every board control belongs to a pedal and reaches a control of that
// pedal's object (or the board's own gain), in a range that holds its
// default; every pedal's main control is one of its sliders.
TEST(Controls, EveryBoardControlReachesItsObject)
{
    std::set<std::string> seen;
    for (const auto &c : table::boardControls) {
        std::string name = std::string(c.pedal) + "-" + c.name;
        SCOPED_TRACE(name);
        EXPECT_TRUE(seen.insert(name).second) << "twice";
        const table::Pedal *p = pedalOf(c.pedal);
        ASSERT_NE(p, nullptr) << "no such pedal";
        // "*~": the board's own gain; "tilt": its tilt EQ; "-" (or ""): what
        // the board does itself.
        if (std::strcmp(c.target, "*~") != 0 && std::strcmp(c.target, "tilt") != 0 && *c.target &&
            std::strcmp(c.target, "-") != 0) {
            const table::Object *o = objectOf(p->cls, c.target);
            EXPECT_NE(o, nullptr) << p->cls << " has no control " << c.target;
        }
        std::set<std::string> kinds = {"slider", "log", "toggle", "choice", "fixed"}, conversions = {"", "db", "percent"};
        EXPECT_TRUE(kinds.count(c.kind)) << c.kind;
        EXPECT_TRUE(conversions.count(c.to)) << c.to;
        if (std::strcmp(c.kind, "fixed") != 0) {
            EXPECT_LT(c.low, c.high);
            EXPECT_LE(c.low, c.value);
            EXPECT_LE(c.value, c.high);
            EXPECT_GT(c.step, 0);
        }
        if (std::strcmp(c.kind, "log") == 0) {
            EXPECT_GT(c.low, 0) << "a logarithmic scale starts above 0";
        }
    }
    for (const auto &p : table::pedals) {
        SCOPED_TRACE(p.name);
        if (!*p.cls) continue;
        EXPECT_TRUE(seen.count(std::string(p.name) + "-" + p.main)) << "main control " << p.main;
    }
    for (const auto &o : table::objects) {
        SCOPED_TRACE(std::string(o.cls) + " " + o.selector);
        EXPECT_GE(o.inlet, 0);
        EXPECT_LT(o.low, o.high);
    }
}
