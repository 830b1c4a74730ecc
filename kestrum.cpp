// kestrum: guitar effects for Pure Data.
//
// The host loads this binary and calls kestrum_setup once. The build defines
// KESTRUM_WITH_<CLASS> for every class it compiles in; the entry registers
// those present in the library's fixed order.

extern "C" {

#ifdef KESTRUM_WITH_ECO
void eco_tilde_setup(void);
#endif
#ifdef KESTRUM_WITH_FLANGER
void flanger_setup(void);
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
#ifdef KESTRUM_WITH_VOLUMEPEDAL
void volumepedal_tilde_setup(void);
#endif

void kestrum_setup(void)
{
#ifdef KESTRUM_WITH_ECO
    eco_tilde_setup();
#endif
#ifdef KESTRUM_WITH_FLANGER
    flanger_setup();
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
#ifdef KESTRUM_WITH_VOLUMEPEDAL
    volumepedal_tilde_setup();
#endif
}

}
