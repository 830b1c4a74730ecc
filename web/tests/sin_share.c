/* tremolo~'s sine arguments over its first cycle of fase (2 pi seconds
 * at the given rate and freq, before any wrap), and the C library's
 * double sin of each, written as doubles: built natively (glibc) and for
 * WebAssembly (musl), so the checks can count where the two differ.
 *
 *   sin_share <rate> <freq> <out file>
 *
 * Copyright (c) 2026, the kestrum developers. BSD-3-Clause (see LICENSE). */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    if (argc < 4) return 2;
    float rate = (float)atof(argv[1]), freq = (float)atof(argv[2]);
    FILE *f = fopen(argv[3], "wb");
    if (!f) return 1;
    double period = 1.0 / rate;
    float fase = 0;
    while (fase < 6.283185307179586) {
        double m = sin((double)(fase * freq));
        fwrite(&m, sizeof m, 1, f);
        fase = (float)(fase + period);
    }
    return fclose(f) ? 1 : 0;
}
