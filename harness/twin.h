// An object of the library and its model, driven by the same messages,
// dsp calls and blocks, for the in-process tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "classes.h"
#include "fake_pd.h"
#include "memory.h"
#include "message.h"
#include "reference.h"
#include "signals.h"

namespace kt {

class Twin {
public:
    // Both created at the host's current rate.
    explicit Twin(const std::string &cls)
        : cls_(cls), object_(cls), model_(ref::modelOf(cls, rate())), posts_(fake::posts().size())
    {
        modelRate_ = rate();
    }

    bool created() const { return object_.created() && model_; }
    fake::Object &object() { return object_; }

    void message(int inlet, const std::string &text)
    {
        object_.message(inlet, text);
        model_->message(inlet, text);
    }

    // One block through both, from the same input; the object writes
    // into a separate vector of stale samples or over its input.
    ::testing::AssertionResult block(const std::vector<float> &in, Memory memory,
        std::vector<float> *output = nullptr)
    {
        // As the host does for the object: a rate changed since the last
        // dsp call rebuilds the chain before the next block.
        if (rate() != modelRate_) {
            modelRate_ = rate();
            model_->dsp(modelRate_);
        }
        const int n = (int)in.size();
        std::vector<float> want(n), got = in, stale(n, 1e30f);
        model_->block(in.data(), want.data(), n);
        if (memory == Memory::InPlace) {
            object_.perform(got.data(), got.data(), n);
        } else {
            object_.perform(in.data(), stale.data(), n);
            got = stale;
        }
        if (output) *output = got;
        auto same = sameBits(got, want);
        if (!same) return same;
        // The lines posted during this block, against the model's.
        const auto &posts = fake::posts();
        std::vector<std::string> posted(posts.begin() + std::min(posts_, posts.size()), posts.end());
        std::vector<std::string> modelled(model_->console.begin() + consoleSeen_, model_->console.end());
        posts_ = posts.size();
        consoleSeen_ = model_->console.size();
        if (posted != modelled) {
            return ::testing::AssertionFailure()
                << cls_ << " posted " << posted.size() << " lines, its model "
                << modelled.size() << (posted.empty() ? "" : ": " + posted[0]);
        }
        return ::testing::AssertionSuccess();
    }

private:
    static float rate() { return sys_getsr(); }
    std::string cls_;
    fake::Object object_;
    std::unique_ptr<ref::Model> model_;
    size_t posts_;
    size_t consoleSeen_ = 0;
    float modelRate_ = 0;
};

// A test on a fresh host that ends with every block freed as it was
// allocated and no byte written past one.
template <class Base = ::testing::Test>
class HostTest : public Base {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override
    {
        EXPECT_EQ(fake::badFrees(), 0);
        EXPECT_EQ(fake::overruns(), 0);
        fake::reset();
    }
};

}  // namespace kt
