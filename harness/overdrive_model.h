// overdrive_model.h: overdrive~'s `oversample` written out the long way,
// in double, for the tests of both layers: each stage's filters designed
// here from the elliptic half-band formulas (not read from the object),
// the input zero-stuffed to the higher rate and filtered there with
// H(z) = (A0(z^2) + z^-1 A1(z^2)) / 2 sample by sample, each allpass
// section as its difference equation y[m] = a x[m] + x[m-2] - a y[m-2];
// down again by filtering at the higher rate and keeping every second
// sample. Rounded differently from the object's polyphase form, so it is
// compared within a tolerance, not bit for bit.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <deque>
#include <vector>

namespace ref {

// The n coefficients of an order 2n+1 elliptic half-band lowpass whose
// transition band is `tb` of the rate on each side of a quarter of it.
inline std::vector<double> halfbandDesign(double tb, int n)
{
    const double pi = 3.14159265358979323846;
    const double k = std::pow(std::tan(pi * (0.25 - tb)), 2);
    const double kp4 = std::pow(1 - k * k, 0.25);
    const double e = 0.5 * (1 - kp4) / (1 + kp4);
    const double q = e + 2 * std::pow(e, 5) + 15 * std::pow(e, 9) + 150 * std::pow(e, 13);
    std::vector<double> c;
    for (int i = 1; i <= n; i++) {
        double num = 0, den = 1;
        for (int m = 0; m < 30; m++)
            num += (m % 2 ? -1 : 1) * std::pow(q, m * (m + 1)) * std::sin((2 * m + 1) * i * pi / (2 * n + 1));
        for (int m = 1; m < 30; m++)
            den += 2 * (m % 2 ? -1 : 1) * std::pow(q, m * m) * std::cos(2 * m * i * pi / (2 * n + 1));
        double w = 2 * std::pow(q, 0.25) * num / den, w2 = w * w;
        double x = std::sqrt((1 - w2 * k) * (1 - w2 / k)) / (1 + w2);
        c.push_back((1 - x) / (1 + x));
    }
    std::sort(c.begin(), c.end());
    return c;
}

// One branch: sections (a + z^-2) / (1 + a z^-2) at the higher rate.
struct Branch {
    std::vector<double> a;
    std::vector<std::deque<double>> xs, ys;  // two past inputs and outputs per section
    explicit Branch(std::vector<double> c) : a(std::move(c)), xs(a.size(), {0, 0}), ys(a.size(), {0, 0}) {}
    double step(double x)
    {
        for (size_t k = 0; k < a.size(); k++) {
            double y = a[k] * x + xs[k][0] - a[k] * ys[k][0];
            xs[k].pop_front(), xs[k].push_back(x);
            ys[k].pop_front(), ys[k].push_back(y);
            x = y;
        }
        return x;
    }
};

// H(z) at the higher rate, one sample in, one out.
struct Halfband {
    Branch b0, b1;
    double delayed = 0;  // z^-1 before A1
    explicit Halfband(const std::vector<double> &c) : b0(pick(c, 0)), b1(pick(c, 1)) {}
    static std::vector<double> pick(const std::vector<double> &c, int from)
    {
        std::vector<double> v;
        for (size_t i = from; i < c.size(); i += 2) v.push_back(c[i]);
        return v;
    }
    double step(double x)
    {
        double y0 = b0.step(x), y1 = b1.step(delayed);
        delayed = x;
        return 0.5 * (y0 + y1);
    }
};

inline std::vector<double> stageCoefficients(int s)
{
    static const double tb[3] = {0.25 - 20.0 / 88.2, (44.1 - 24.1) / 176.4, (88.2 - 24.1) / 352.8};
    static const int n[3] = {4, 2, 2};
    return halfbandDesign(tb[s], n[s]);
}

// One channel of overdrive~ at factors 1, 2, 4, 8, with its fade.
struct OverdriveModel {
    float limiar = 0, fator = 1;
    bool wide = false;  // Pd64: samples in double, no 32-bit rounding
    int factor = 1, previous = 1, pending = 0;
    int fadeLength = 0, faded = 0;  // faded == fadeLength: no fade
    struct Path {
        std::vector<Halfband> up, down;
        int stages = 0;
        explicit Path(int factor)
        {
            stages = factor == 8 ? 3 : (factor == 4 ? 2 : (factor == 2 ? 1 : 0));
            for (int s = 0; s < stages; s++) up.emplace_back(stageCoefficients(s)), down.emplace_back(stageCoefficients(s));
        }
    };
    Path now{1}, before{1};

    static double bounded(double v) { return std::isnan(v) ? 0 : std::max(-(double)FLT_MAX, std::min((double)FLT_MAX, v)); }
    double clip(double y) const
    {
        double f = wide ? y : (double)(float)y;
        if ((double)limiar - std::fabs(f) > 1e-15) return f;
        return std::isnan(f) ? limiar : (std::signbit(f) ? -limiar : limiar);
    }
    void setLimiar(float v) { limiar = v < 0 ? 0 : v; }
    void setFator(float v) { fator = (float)(v * 0.01 + 1); }
    void dsp(double sr)
    {
        int fade = std::max(1, (int)std::lround(0.01 * sr));
        if (faded >= fadeLength) faded = fade;
        fadeLength = fade;
        faded = std::min(faded, fade);
    }
    void start(int f)
    {
        previous = factor;
        before = now;
        factor = f;
        now = Path(f);
        faded = fadeLength > 0 ? 0 : fadeLength;
    }
    void setOversample(float v)
    {
        if (std::isnan(v)) return;
        int f = v < std::sqrt(2.0) ? 1 : (v < 2 * std::sqrt(2.0) ? 2 : (v < 4 * std::sqrt(2.0) ? 4 : 8));
        if (faded < fadeLength) {
            pending = f;
            return;
        }
        pending = 0;
        if (f != factor) start(f);
    }
    double run(Path &p, double in)
    {
        if (!p.stages) return clip((double)fator * (wide ? in : (double)(float)in));
        std::vector<double> u = {bounded(in)};
        for (int s = 0; s < p.stages; s++) {
            std::vector<double> w;
            for (double v : u) {
                w.push_back(2 * p.up[s].step(v));
                w.push_back(2 * p.up[s].step(0));
            }
            u = w;
        }
        for (double &v : u) v = bounded(clip((double)fator * v));
        for (int s = p.stages - 1; s >= 0; s--) {
            std::vector<double> w;
            for (size_t i = 0; i < u.size(); i += 2) {
                p.down[s].step(u[i]);
                w.push_back(p.down[s].step(u[i + 1]));
            }
            u = w;
        }
        return u[0];
    }
    // A block: the fade's weights go (j + 1) / (length + 1).
    std::vector<double> block(const std::vector<double> &in)
    {
        std::vector<double> out;
        bool fading = faded < fadeLength;
        int done = faded;
        for (double x : in) {
            double y = run(now, x);
            if (done < fadeLength) {
                double old = run(before, x);
                double g = (double)(done + 1) / (fadeLength + 1);
                y = (1 - g) * old + g * y;
                done++;
            }
            out.push_back(y);
        }
        if (fading) {
            faded = std::min(fadeLength, faded + (int)in.size());
            if (faded == fadeLength && pending) {
                int next = pending;
                pending = 0;
                if (next != factor) start(next);
            }
        }
        return out;
    }
};

}  // namespace ref
