/* The floating-point environment calls of libquadmath, on x86-64 where
   SSE is always there. MinGW-w64's own fegetenv, fesetenv, fesetround,
   feclearexcept and fetestexcept first ask the processor whether it has
   SSE (cpuid) on every call, and libquadmath's exp, log and pow make
   several such calls each: in a virtual machine every cpuid is a trap to
   the hypervisor, and the encoders and the Opus decoder, which call those
   functions per band or per granule, ran 3 to 6 times slower than on
   Linux. tools/win-libs.sh links libquadmath's calls (renamed in a copy of
   it) to these, which do what MinGW-w64's do for a processor with SSE:
   the x87 unit's environment as fnstenv stores it, then MXCSR, in
   MinGW-w64's fenv_t. Only libquadmath calls them; the program's own
   calls are MinGW-w64's. */
#include <fenv.h>

#define ALL_EXCEPT 0x3f
#define ROUNDING 0xc00

static unsigned mxcsr(void)
{
    unsigned m;
    __asm__ volatile("stmxcsr %0" : "=m"(m));
    return m;
}

static void setMxcsr(unsigned m)
{
    __asm__ volatile("ldmxcsr %0" : : "m"(m));
}

int morvek_fegetenv(fenv_t* env)
{
    /* fnstenv masks the x87 exceptions: the environment is loaded again. */
    __asm__ volatile("fnstenv %0\n\tfldenv %0" : "=m"(*env));
    env->__mxcsr = mxcsr();
    return 0;
}

int morvek_fesetenv(const fenv_t* env)
{
    /* MinGW-w64's own environments (FE_DFL_ENV and the like, small
       numbers as pointers) are its own to set. */
    if ((unsigned long long)env < 16 || (long long)env < 0)
        return fesetenv(env);
    fenv_t copy = *env;
    __asm__ volatile("fldenv %0" : : "m"(copy));
    setMxcsr(env->__mxcsr);
    return 0;
}

int morvek_fegetround(void)
{
    unsigned short cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return cw & ROUNDING;
}

int morvek_fesetround(int mode)
{
    if (mode & ~ROUNDING)
        return 1;
    unsigned short cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    cw = (unsigned short)((cw & ~ROUNDING) | mode);
    __asm__ volatile("fldcw %0" : : "m"(cw));
    setMxcsr((mxcsr() & ~(ROUNDING << 3)) | ((unsigned)mode << 3));
    return 0;
}

int morvek_feclearexcept(int excepts)
{
    fenv_t env;
    excepts &= ALL_EXCEPT;
    __asm__ volatile("fnstenv %0" : "=m"(env));
    env.__status_word = (unsigned short)(env.__status_word & ~excepts);
    __asm__ volatile("fldenv %0" : : "m"(env));
    setMxcsr(mxcsr() & ~(unsigned)excepts);
    return 0;
}

int morvek_fetestexcept(int excepts)
{
    unsigned short sw;
    __asm__ volatile("fnstsw %0" : "=m"(sw));
    return (int)((sw | mxcsr()) & (unsigned)excepts & ALL_EXCEPT);
}

int morvek_feraiseexcept(int excepts)
{
    /* Raised as flags, in MXCSR: with the exceptions masked, as they are
       when libquadmath raises them, that is all raising does. */
    setMxcsr(mxcsr() | ((unsigned)excepts & ALL_EXCEPT));
    return 0;
}

int morvek_feholdexcept(fenv_t* env)
{
    morvek_fegetenv(env);
    fenv_t held = *env;
    held.__control_word |= ALL_EXCEPT;
    held.__status_word &= (unsigned short)~ALL_EXCEPT;
    held.__mxcsr = (held.__mxcsr | (ALL_EXCEPT << 7)) & ~(unsigned)ALL_EXCEPT;
    morvek_fesetenv(&held);
    return 0;
}

int morvek_feupdateenv(const fenv_t* env)
{
    const int raised = morvek_fetestexcept(ALL_EXCEPT);
    morvek_fesetenv(env);
    return morvek_feraiseexcept(raised);
}
