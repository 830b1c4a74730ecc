// tuner~: the pitch of the note it hears, as a MIDI note number with its
// fraction on the left outlet (69 is A4 at the reference, 440 Hz unless
// set); 1 on the right outlet when it finds a pitch, 0 when it loses it.
//
// The signal is brought down by halfband filters to a rate of 16-32 kHz
// (x1) and again to 2.6-5.2 kHz (x2). Every hop (about 11.6 ms) the
// normalised square difference function of both (McLeod's) says roughly
// where the period lies; then the partial there is measured by
// reassignment (the window and its slope over the same samples), over a
// whole number of periods: exact for a steady or decaying partial, with
// the other partials next to the window's zeros. While it follows a note
// the difference function runs only every eighth hop, to see a new one.
// The pitch is that of the first partial; a string's stretched upper
// partials do not pull it.
//
// Every step is additions, multiplications, divisions and square roots in
// double precision, with sines and logarithms of its own: the same bits
// on every machine.

#include <cmath>
#include <cstddef>

#include "m_pd.h"
#include "kestrum_class.h"

static t_class *tuner_tilde_class;

extern "C" {

static const int maxStages = 12;    // halfbands: rates up to 4096000 Hz
static const int ring1Length = 2048;  // x1: a period of 40 Hz and the guard, twice, at 32 kHz
static const int ring2Length = 1024;  // x2: five periods of 40 Hz at 5.2 kHz
static const int longestWindow = 1024;
static const int historyHops = 64;    // hop energies kept, for the steadiness test
static const int maxLags = 160;       // of either difference function
static const double lowestRate = 4000, highestRate = 4096000;

typedef struct _tuner_tilde_halfband {
    double x[64];  // the last 32 inputs, twice, so that a window is contiguous
    int pos;       // next write, 0..31
    int odd;       // an input is waiting for its pair
} t_tuner_tilde_halfband;

typedef struct _tuner_tilde {
    t_object x_obj;
    t_sample f;
    t_outlet *pitchOut, *foundOut;
    t_clock *clock;       // sends what the last block found, after it
    t_float reference;    // Hz of A4: 400 .. 480
    double sendFrequency; // Hz to send, 0: none
    int sendFound;        // 1 found, 0 lost, -1 nothing to say
    // The analysis, set up from the signal's rate by the dsp routine.
    double rate;          // of the signal; 0 before the first dsp call
    int active;           // a rate it can analyse
    int channels;         // summed into one signal
    int stages1, stages2; // halfbands down to x1, then from x1 to x2
    double rate1, rate2;  // of x1 and x2
    int hop;              // x2 samples between analyses
    t_tuner_tilde_halfband halfbands[maxStages];
    double ring1[2 * ring1Length], ring2[2 * ring2Length];  // each sample twice
    long count1, count2;  // samples written into each
    double hopEnergy[historyHops];  // of x1 in each hop
    double energy;        // of x1 in the hop under way
    long hops;
    int due;              // a hop ended in this block
    // The note it follows (found), its frequency in Hz, the difference
    // function's clarity and the partial's share of the frame's energy at
    // the last full look, and the hops since.
    int found;
    double frequency, clarity, share;
    int sinceLook;
    // The window of the last measure and its slope, for windowLength samples.
    int windowLength;
    double window[longestWindow], slope[longestWindow];
    double nsdf1[maxLags + 1], nsdf2[maxLags + 1];
    double curveLag[2 * maxLags], curveValue[2 * maxLags];
} t_tuner_tilde;

static const double pi = 3.141592653589793;
static const double split = 330;        // Hz: below, the partial is measured on x2
static const double stitch = 250;       // Hz: the difference function on x1 above, on x2 below
static const double lowest = 40, highest = 1600;  // Hz: the pitches it looks for
static const double hopsPerSecond = 86; // about 11.6 ms a hop
static const double keyShare = 0.9;     // McLeod's k: the first peak this near the highest
static const double findClarity = 0.9, keepClarity = 0.8;
static const double findLevel = 1e-3, keepLevel = 5e-4;  // RMS of x1
static const double periodsMeasured = 5, shortestWindow = 0.012;  // s
static const int hopsBetweenLooks = 8;
static const double sameNote = 0.03;    // relative: the partial where it was looked for
static const double steady = 0.25;      // no hop below this share of the loudest
static const double absentShare = 0.01; // a partial with less of the energy is not there
// A frame ends this long before the latest samples (x2's filters already
// delay it by about 3.7 ms): a note that stops inside the guard is seen
// in x1, which lags by a quarter of a millisecond, before the frame holds
// any of its end, which would pull the measure.
static const double guard1 = 0.005, guard2 = 0.002;  // s

// A halfband lowpass of 23 taps (a Kaiser-windowed sinc, beta 7.86): flat
// to a quarter of its output rate, -77 dB from three quarters of it on;
// the pairs sum to 1/2, so that its gain at 0 Hz is 1.
static const double halfbandTaps[6] = {0.30874640306962063, -0.080350302024189043,
    0.028637627265476547, -0.0086326671151564296, 0.0016760709702502202,
    -7.7132166001925086e-5};

// Sine and cosine of x, |x| up to some thousands: a Cody-Waite reduction
// by pi/2 and Taylor polynomials, to within about an ulp.
static void tuner_tilde_sincos(double x, double *s, double *c)
{
    const double k = std::nearbyint(x * 0.63661977236758134);
    const double r = (x - k * 1.5707963267341256) - k * 6.077100506506192e-11;
    const double r2 = r * r;
    const double sr = r * (1 + r2 * (-1.0 / 6 + r2 * (1.0 / 120 + r2 * (-1.0 / 5040 + r2 * (1.0 / 362880 + r2 * (-1.0 / 39916800 + r2 * (1.0 / 6227020800.0 + r2 * (-1.0 / 1307674368000.0))))))));
    const double cr = 1 + r2 * (-0.5 + r2 * (1.0 / 24 + r2 * (-1.0 / 720 + r2 * (1.0 / 40320 + r2 * (-1.0 / 3628800 + r2 * (1.0 / 479001600.0 + r2 * (-1.0 / 87178291200.0)))))));
    switch ((long long)k & 3) {
    case 0:
        *s = sr;
        *c = cr;
        break;
    case 1:
        *s = cr;
        *c = -sr;
        break;
    case 2:
        *s = -sr;
        *c = -cr;
        break;
    default:
        *s = -cr;
        *c = sr;
        break;
    }
}

// log2 of a positive, finite x: frexp, then 2 atanh((m - 1) / (m + 1)).
static double tuner_tilde_log2(double x)
{
    int e;
    double m = std::frexp(x, &e);
    if (m < 0.7071067811865476) {
        m *= 2;
        e--;
    }
    const double s = (m - 1) / (m + 1), s2 = s * s;
    double t = 0;
    for (int k = 21; k >= 3; k -= 2)
        t = (t + 1.0 / k) * s2;
    return e + 2 * s * (1 + t) * 1.4426950408889634;
}

// One input into a halfband; true when it made an output (every second input).
static inline int tuner_tilde_halve(t_tuner_tilde_halfband *h, double v, double *out)
{
    h->x[h->pos] = v;
    h->x[h->pos + 32] = v;
    h->pos = (h->pos + 1) & 31;
    if ((h->odd ^= 1))
        return 0;
    const double *w = h->x + h->pos + 9;  // the last 23, oldest first; w[11] the middle
    double y = 0.5 * w[11];
    for (int k = 0; k < 6; k++)
        y += halfbandTaps[k] * (w[10 - 2 * k] + w[12 + 2 * k]);
    *out = y;
    return 1;
}

// The last n samples of a ring, oldest first.
static inline const double *tuner_tilde_last(const double *ring, int length, long count, int n)
{
    return ring + count % length + length - n;
}

static void tuner_tilde_push(t_tuner_tilde *x, double v)
{
    for (int s = 0; s < x->stages1; s++)
        if (!tuner_tilde_halve(&x->halfbands[s], v, &v))
            return;
    long p = x->count1 % ring1Length;
    x->ring1[p] = x->ring1[p + ring1Length] = v;
    x->count1++;
    x->energy += v * v;
    for (int s = x->stages1; s < x->stages1 + x->stages2; s++)
        if (!tuner_tilde_halve(&x->halfbands[s], v, &v))
            return;
    p = x->count2 % ring2Length;
    x->ring2[p] = x->ring2[p + ring2Length] = v;
    x->count2++;
    if (x->count2 % x->hop == 0) {
        x->hopEnergy[x->hops % historyHops] = x->energy;
        x->energy = 0;
        x->hops++;
        x->due = 1;
    }
}

// McLeod's normalised square difference of the last W samples for lags
// first .. last: 2 r(t) / m(t), both over the W - t pairs.
static void tuner_tilde_nsdf(const double *s, int W, int first, int last, double *n)
{
    double m = 0;
    for (int j = 0; j < W; j++)
        m += 2 * s[j] * s[j];
    for (int t = 1; t <= last; t++) {
        m -= s[t - 1] * s[t - 1] + s[W - t] * s[W - t];
        if (t < first)
            continue;
        double r = 0;
        for (int j = 0; j + t < W; j++)
            r += s[j] * s[j + t];
        n[t] = m > 0 ? 2 * r / m : 0;
    }
}

// The difference function's pitch: both functions as one curve over the
// lag in seconds (x1's up to 1/stitch, x2's beyond), past the first lobe;
// the first peak within keyShare of the highest, through a parabola.
// Returns its frequency and clarity, or 0.
static double tuner_tilde_look(t_tuner_tilde *x, double *clarity)
{
    const int last1 = (int)(x->rate1 / stitch) + 2, W1 = 2 * last1;
    const int first2 = (int)(x->rate2 / stitch), last2 = (int)(x->rate2 / lowest) + 2;
    const int W2 = 2 * last2 + last2 / 2;
    if (x->count1 < W1 || x->count2 < W2)
        return 0;
    tuner_tilde_nsdf(tuner_tilde_last(x->ring1, ring1Length, x->count1, W1), W1, 1, last1,
        x->nsdf1);
    tuner_tilde_nsdf(tuner_tilde_last(x->ring2, ring2Length, x->count2, W2), W2, first2, last2,
        x->nsdf2);
    double *lag = x->curveLag, *v = x->curveValue;
    int n = 0;
    for (int t = 1; t <= last1; t++)
        if (t * stitch < x->rate1)
            lag[n] = t / x->rate1, v[n++] = x->nsdf1[t];
    for (int t = first2; t <= last2; t++)
        if (t * stitch >= x->rate2)
            lag[n] = t / x->rate2, v[n++] = x->nsdf2[t];
    // A peak's height and lag through the parabola of its neighbours, where
    // they lie on one grid.
    auto peak = [&](int k, double *at) {
        const double y0 = v[k - 1], y1 = v[k], y2 = v[k + 1];
        const double left = lag[k] - lag[k - 1], right = lag[k + 1] - lag[k];
        const double bend = y0 - 2 * y1 + y2;
        *at = lag[k];
        if (std::fabs(left - right) > 1e-9 * lag[k] || bend >= 0)
            return y1;
        const double d = 0.5 * (y0 - y2) / bend;
        *at = lag[k] + d * left;
        return y1 - 0.25 * (y0 - y2) * d;
    };
    // The key peaks: the highest of each positive lobe after the first.
    int keys[2 * maxLags], count = 0, best = -1;
    int pastFirst = 0, inLobe = 0;
    for (int i = 1; i + 1 < n; i++) {
        if (!pastFirst) {
            pastFirst = v[i] < 0;
            continue;
        }
        if (!inLobe && v[i] > 0 && v[i - 1] <= 0) {
            inLobe = 1;
            best = -1;
        }
        if (inLobe) {
            if (best < 0 || v[i] > v[best])
                best = i;
            if (v[i] <= 0) {
                inLobe = 0;
                if (lag[best] * highest >= 1)
                    keys[count++] = best;
            }
        }
    }
    // A lobe still rising at the end of the curve has no peak in it.
    if (inLobe && lag[best] * highest >= 1 && v[best + 1] <= v[best])
        keys[count++] = best;
    double top = 0, at;
    for (int k = 0; k < count; k++) {
        const double h = peak(keys[k], &at);
        top = h > top ? h : top;
    }
    for (int k = 0; k < count; k++) {
        const double h = peak(keys[k], &at);
        if (h >= keyShare * top) {
            *clarity = h;
            return 1 / at;
        }
    }
    return 0;
}

// The window of L samples, a 4-term Nuttall (its first derivative is
// continuous: sidelobes fall 18 dB an octave), and its slope per sample.
static void tuner_tilde_window(t_tuner_tilde *x, int L)
{
    static const double a[4] = {0.355768, 0.487396, 0.144232, 0.012604};
    if (L == x->windowLength)
        return;
    x->windowLength = L;
    for (int n = 0; n < L; n++) {
        double w = a[0], d = 0;
        for (int k = 1; k < 4; k++) {
            double s, c;
            tuner_tilde_sincos(2 * pi * k * n / L, &s, &c);
            const double sign = k & 1 ? -1 : 1;
            w += sign * a[k] * c;
            d -= sign * a[k] * (2 * pi * k / L) * s;
        }
        x->window[n] = w;
        x->slope[n] = d;
    }
}

// The reassigned frequency (radians a sample) of the partial nearest
// omega in the windowed frame s, omega - Im(X_slope / X_window), and that
// partial's share of the frame's energy e.
static double tuner_tilde_partial(const t_tuner_tilde *x, const double *s, int L, double e,
    double omega, double *share)
{
    double sn, cs;
    tuner_tilde_sincos(omega, &sn, &cs);
    double zr = 1, zi = 0, wr = 0, wi = 0, dr = 0, di = 0;  // z = e^(-i omega n)
    for (int n = 0; n < L; n++) {
        const double a = s[n] * x->window[n], b = s[n] * x->slope[n];
        wr += a * zr;
        wi += a * zi;
        dr += b * zr;
        di += b * zi;
        const double r = zr * cs + zi * sn;
        zi = zi * cs - zr * sn;
        zr = r;
    }
    const double power = wr * wr + wi * wi;
    *share = e > 0 ? 2 * power / (e * L) : 0;
    return power > 0 ? omega - (di * wr - dr * wi) / power : omega;
}

// Whether the note of pitch f still sounds at its level: x1's last 5 ms
// against the same stretch whole periods earlier (a period's waveform then
// counts alike), within a factor of 2.
static int tuner_tilde_sounding(const t_tuner_tilde *x, double f)
{
    const int g = (int)std::lround(guard1 * x->rate1), T = (int)std::lround(x->rate1 / f);
    const int back = T * ((g + T - 1) / T);  // whole periods, at least g
    if (g < 1 || T < 1 || x->count1 < g + back || g + back > ring1Length)
        return 0;
    const double *s = tuner_tilde_last(x->ring1, ring1Length, x->count1, g + back);
    double recent = 0, before = 0;
    for (int n = 0; n < g; n++) {
        before += s[n] * s[n];
        recent += s[back + n] * s[back + n];
    }
    return recent >= 0.5 * before && recent <= 2 * before && before > 0;
}

// Measures the first partial of a pitch near f (which an octave error
// may double); its frequency in Hz and its share of the frame, or 0.
// A frame with no partial at f nor at 3f but one at 2f is an octave
// higher; with partials at 2f and 3f, f is a missing fundamental. onX1:
// on x1 whatever the pitch.
static double tuner_tilde_measure(t_tuner_tilde *x, double *f, double *share, double *level,
    int onX1 = 0)
{
    const int low = *f < split && !onX1;
    const double rate = low ? x->rate2 : x->rate1;
    const int length = low ? ring2Length : ring1Length;
    // A whole number of periods: the other partials and the image of this
    // one then lie next to zeros of the window.
    double periods = std::ceil(shortestWindow * *f);
    periods = periods > periodsMeasured ? periods : periodsMeasured;
    const int guard = (int)std::lround((low ? guard2 : guard1) * rate);
    int L = (int)std::lround(periods * rate / *f);
    L = L > length - guard ? length - guard : L;
    L = L > longestWindow ? longestWindow : L;
    const long count = low ? x->count2 : x->count1;
    if (count < L + guard || L < 8 || !tuner_tilde_sounding(x, *f))
        return 0;
    tuner_tilde_window(x, L);
    const double *s = tuner_tilde_last(low ? x->ring2 : x->ring1, length, count - guard, L);
    double e = 0, w2 = 0;
    for (int n = 0; n < L; n++) {
        const double a = s[n] * x->window[n];
        e += a * a;
        w2 += x->window[n] * x->window[n];
    }
    *level = std::sqrt(e / w2);
    // The frame's quarters (each over a period at least) hold like
    // energies: no note starts or stops inside it, which would pull the
    // measure.
    double most = 0, least = -1;
    for (int q = 0; q < 4; q++) {
        double eq = 0;
        for (int n = q * L / 4; n < (q + 1) * L / 4; n++)
            eq += s[n] * s[n];
        most = eq > most ? eq : most;
        least = least < 0 || eq < least ? eq : least;
    }
    if (!(least >= 0.5 * most))
        return 0;
    const double omega = 2 * pi * *f / rate;
    double measured = tuner_tilde_partial(x, s, L, e, omega, share);
    // A third partial past x2's clean band is looked for on x1.
    if (*share < absentShare && low && 3 * *f > rate / 4)
        return tuner_tilde_measure(x, f, share, level, 1);
    if (*share < absentShare) {
        double second, third;
        const double twice = tuner_tilde_partial(x, s, L, e, 2 * omega, &second);
        tuner_tilde_partial(x, s, L, e, 3 * omega, &third);
        if (second < absentShare)
            return 0;
        *share = second;
        if (third < absentShare) {
            *f *= 2;
            measured = twice;
        } else {
            measured = twice / 2;
        }
    }
    return measured * rate / (2 * pi);
}

// Whether x1's energy held steady over the hops the last look and
// measure of a pitch f spanned: no onset or gap inside them.
static int tuner_tilde_steady(const t_tuner_tilde *x, double f)
{
    const int last2 = (int)(x->rate2 / lowest) + 2;
    double span = (2 * last2 + last2 / 2) / x->rate2;
    double periods = std::ceil(shortestWindow * f);
    periods = periods > periodsMeasured ? periods : periodsMeasured;
    span = periods / f > span ? periods / f : span;
    int spanned = (int)std::ceil(span * x->rate2 / x->hop) + 1;
    spanned = spanned < historyHops ? spanned : historyHops;
    if (x->hops < spanned)
        return 0;
    double most = 0, least = -1;
    for (int k = 0; k < spanned; k++) {
        const double e = x->hopEnergy[(x->hops - 1 - k) % historyHops];
        most = e > most ? e : most;
        least = least < 0 || e < least ? e : least;
    }
    return most > 0 && least >= steady * most;
}

// The analysis at the end of a block in which a hop ended: whether a
// pitch is there, and its frequency.
static void tuner_tilde_analyse(t_tuner_tilde *x)
{
    const int was = x->found;
    double f = 0, measured = 0, share = 0, level = 0, clarity = x->clarity;
    int looked = 0;
    // Quiet over the last hops: nothing to tune, and nothing spent on it.
    int k = x->hops < 6 ? (int)x->hops : 6;
    double e = 0;
    for (int j = 0; j < k; j++)
        e += x->hopEnergy[(x->hops - 1 - j) % historyHops];
    const double samples = (double)k * x->hop * (x->rate1 / x->rate2);
    const double level2 = x->found ? keepLevel * keepLevel : findLevel * findLevel;
    if (k == 0 || e < level2 * samples)
        goto lost;
    if (!x->found || ++x->sinceLook >= hopsBetweenLooks) {
        x->sinceLook = 0;
        looked = 1;
        f = tuner_tilde_look(x, &clarity);
        if (f <= 0 || clarity < (x->found ? keepClarity : findClarity))
            goto lost;
    } else {
        f = x->frequency;
    }
    measured = tuner_tilde_measure(x, &f, &share, &level);
    // From a look the window was made for the rough pitch: measured again
    // on one made for the measured one.
    if (looked && measured > 0) {
        double g = measured;
        measured = tuner_tilde_measure(x, &g, &share, &level);
        f = measured > 0 ? g : f;
    }
    if (measured <= 0 || std::fabs(measured / f - 1) > sameNote || !tuner_tilde_steady(x, measured))
        goto lost;
    if (!looked && share < 0.5 * x->share)
        goto lost;  // the partial it followed faded out under the others
    if (looked && x->found && std::fabs(f / x->frequency - 1) > sameNote)
        x->found = 0;  // another note: its own shares from here
    if (looked || !x->found) {
        x->share = share;
        x->clarity = clarity;
    }
    x->found = 1;
    x->frequency = measured;
    x->sendFrequency = measured;
    if (!was)
        x->sendFound = 1;
    clock_delay(x->clock, 0);
    return;
lost:
    x->found = 0;
    if (was) {
        x->sendFound = 0;
        clock_delay(x->clock, 0);
    }
}

// After the block: the right outlet first, then the pitch, as Pd's own
// objects send from right to left.
void tuner_tilde_tick(t_tuner_tilde *x)
{
    const int found = x->sendFound;
    const double f = x->sendFrequency;
    x->sendFound = -1;
    x->sendFrequency = 0;
    if (found >= 0)
        outlet_float(x->foundOut, found);
    if (f > 0)
        outlet_float(x->pitchOut, (t_float)(69 + 12 * tuner_tilde_log2(f / x->reference)));
}

t_int *tuner_tilde_perform(t_int *w)
{
    t_tuner_tilde *x = (t_tuner_tilde *)(w[1]);
    const t_sample *in = (const t_sample *)(w[2]);
    const int n = (int)(w[3]);
    if (!x->active)
        return (w + 4);
    // The channels summed in Pd's sample type, in their order: the bits a
    // chain of [+~] would give.
    const int channels = x->channels;
    for (int i = 0; i < n; i++) {
        t_sample s = in[i];
        for (int k = 1; k < channels; k++)
            s += in[(long)k * n + i];
        tuner_tilde_push(x, s);
    }
    // One analysis a block at most, on the latest samples.
    if (x->due) {
        x->due = 0;
        tuner_tilde_analyse(x);
    }
    return (w + 4);
}

// Starts the analysis afresh for the signal's rate.
static void tuner_tilde_start(t_tuner_tilde *x, double rate)
{
    x->rate = rate;
    x->active = rate >= lowestRate && rate <= highestRate;
    x->stages1 = x->stages2 = 0;
    x->rate1 = rate;
    while (x->rate1 / 2 >= 16000 && x->stages1 < maxStages - 3)
        x->rate1 /= 2, x->stages1++;
    x->rate2 = x->rate1;
    while (x->rate2 / 2 >= 2600)
        x->rate2 /= 2, x->stages2++;
    x->hop = (int)std::lround(x->rate2 / hopsPerSecond);
    x->hop = x->hop < 1 ? 1 : x->hop;
    for (int s = 0; s < maxStages; s++) {
        for (double &v : x->halfbands[s].x)
            v = 0;
        x->halfbands[s].pos = x->halfbands[s].odd = 0;
    }
    for (double &v : x->ring1)
        v = 0;
    for (double &v : x->ring2)
        v = 0;
    for (double &v : x->hopEnergy)
        v = 0;
    x->count1 = x->count2 = x->hops = 0;
    x->energy = 0;
    x->due = 0;
    x->windowLength = 0;
    if (x->found)
        x->sendFound = 0, clock_delay(x->clock, 0);
    x->found = 0;
    x->frequency = x->clarity = x->share = 0;
    x->sinceLook = 0;
}

void tuner_tilde_dsp(t_tuner_tilde *x, t_signal **sp)
{
    // The signal's own rate: in an over- or downsampled subpatch it is
    // not the host's. A new rate starts the analysis afresh.
    x->channels = kestrum_input_channels(sp);
    if (sp[0]->s_sr != x->rate)
        tuner_tilde_start(x, sp[0]->s_sr);
    dsp_add(tuner_tilde_perform, 3, x, sp[0]->s_vec, (t_int)sp[0]->s_n);
}

// reference: the frequency of A4 in Hz, 400 .. 480; NaN ignored. It
// counts from the next pitch sent.
void tuner_tilde_reference(t_tuner_tilde *x, t_floatarg hz)
{
    kestrum_set_within(&x->reference, hz, (t_float)400, (t_float)480);
}

void tuner_tilde_free(t_tuner_tilde *x)
{
    clock_free(x->clock);
}

// The creation argument, if any, is the reference (440 without one).
void *tuner_tilde_new(t_floatarg reference)
{
    t_tuner_tilde *x = (t_tuner_tilde *)pd_new(tuner_tilde_class);
    if (!x)
        return 0;
    x->pitchOut = outlet_new(&x->x_obj, gensym("float"));
    x->foundOut = outlet_new(&x->x_obj, gensym("float"));
    x->clock = clock_new(x, (t_method)tuner_tilde_tick);
    x->reference = 440;
    if (reference != 0)
        tuner_tilde_reference(x, reference);
    x->sendFound = -1;
    x->sendFrequency = 0;
    x->found = 0;
    x->rate = 0;
    tuner_tilde_start(x, sys_getsr());
    return (x);
}

void tuner_tilde_setup(void)
{
    tuner_tilde_class = kestrum_class("tuner~", tuner_tilde_new, tuner_tilde_free, tuner_tilde_dsp,
        A_DEFFLOAT);
    class_addmethod(tuner_tilde_class, (t_method)tuner_tilde_reference, gensym("reference"),
        A_FLOAT, A_NULL);
}
}
