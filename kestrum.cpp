// kestrum: guitar effects for Pure Data.
//
// The host loads this binary and calls kestrum_setup once. The build defines
// KESTRUM_WITH_<CLASS> for every class it compiles in; the entry registers
// those present in the library's fixed order. Compiled with none defined
// (an app or plugin that adds the sources to its own build), it holds and
// registers every class.

#if !defined(KESTRUM_WITH_ECO) && !defined(KESTRUM_WITH_FLANGER) &&         \
    !defined(KESTRUM_WITH_LOOPER) && !defined(KESTRUM_WITH_NOISEGATE) &&    \
    !defined(KESTRUM_WITH_OCTAVERUP) && !defined(KESTRUM_WITH_OVERDRIVE) && \
    !defined(KESTRUM_WITH_TREMOLO) && !defined(KESTRUM_WITH_TUNER) &&       \
    !defined(KESTRUM_WITH_VOLUMEPEDAL) && !defined(KESTRUM_WITH_CABINET)
#define KESTRUM_WITH_ECO
#define KESTRUM_WITH_FLANGER
#define KESTRUM_WITH_LOOPER
#define KESTRUM_WITH_NOISEGATE
#define KESTRUM_WITH_OCTAVERUP
#define KESTRUM_WITH_OVERDRIVE
#define KESTRUM_WITH_TREMOLO
#define KESTRUM_WITH_TUNER
#define KESTRUM_WITH_VOLUMEPEDAL
#define KESTRUM_WITH_CABINET
#endif

extern "C" {

#ifdef KESTRUM_WITH_ECO
void eco_tilde_setup(void);
#endif
#ifdef KESTRUM_WITH_FLANGER
void flanger_setup(void);
#endif
#ifdef KESTRUM_WITH_LOOPER
void looper_tilde_setup(void);
#endif
#ifdef KESTRUM_WITH_NOISEGATE
void noisegate_tilde_setup(void);
#endif
#ifdef KESTRUM_WITH_OCTAVERUP
void octaverup_tilde_setup(void);
#endif
#ifdef KESTRUM_WITH_OVERDRIVE
void overdrive_tilde_setup(void);
#endif
#ifdef KESTRUM_WITH_TREMOLO
void tremolo_tilde_setup(void);
#endif
#ifdef KESTRUM_WITH_TUNER
void tuner_tilde_setup(void);
#endif
#ifdef KESTRUM_WITH_VOLUMEPEDAL
void volumepedal_tilde_setup(void);
#endif
#ifdef KESTRUM_WITH_CABINET
void cabinet_tilde_setup(void);
#endif

void kestrum_setup(void)
{
#ifdef KESTRUM_WITH_ECO
    eco_tilde_setup();
#endif
#ifdef KESTRUM_WITH_FLANGER
    flanger_setup();
#endif
#ifdef KESTRUM_WITH_LOOPER
    looper_tilde_setup();
#endif
#ifdef KESTRUM_WITH_NOISEGATE
    noisegate_tilde_setup();
#endif
#ifdef KESTRUM_WITH_OCTAVERUP
    octaverup_tilde_setup();
#endif
#ifdef KESTRUM_WITH_OVERDRIVE
    overdrive_tilde_setup();
#endif
#ifdef KESTRUM_WITH_TREMOLO
    tremolo_tilde_setup();
#endif
#ifdef KESTRUM_WITH_TUNER
    tuner_tilde_setup();
#endif
#ifdef KESTRUM_WITH_VOLUMEPEDAL
    volumepedal_tilde_setup();
#endif
#ifdef KESTRUM_WITH_CABINET
    cabinet_tilde_setup();
#endif
}
}
