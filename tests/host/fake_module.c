/* A driver module that differs from a good one in one way, chosen at build time, for the loader's tests. */
#include "xf86_input.h"

#ifndef FAKE_NAME
#error "FAKE_NAME names the module"
#endif
#ifndef FAKE_MAGIC1
#define FAKE_MAGIC1 MODINFOSTRING1
#endif
#ifndef FAKE_ABI_CLASS
#define FAKE_ABI_CLASS ABI_CLASS_XINPUT
#endif
#ifndef FAKE_ABI_VERSION
#define FAKE_ABI_VERSION ABI_XINPUT_VERSION
#endif

#define JOIN2(a, b) a##b
#define JOIN(a, b) JOIN2(a, b)

__attribute__((unused)) static XF86ModuleVersionInfo version = {
    "fake", "Test", FAKE_MAGIC1, MODINFOSTRING2, 10499901, 1, 0, 0,
    FAKE_ABI_CLASS, FAKE_ABI_VERSION, MOD_CLASS_XINPUT, {0, 0, 0, 0}};

/* With FAKE_ASK_MISSING it asks for one operation the server has and one it lacks. */
__attribute__((unused)) static pointer setup(pointer module, pointer opts, int *errmaj, int *errmin)
{
    static const char *wanted[] = {"xf86Msg", "xf86NoSuchOperation", NULL};
    (void)module;
    (void)opts;
    (void)errmaj;
    (void)errmin;
#ifdef FAKE_ASK_MISSING
    xf86LoaderReqSymLists(wanted, NULL);
#else
    (void)wanted;
#endif
    return (pointer)1;
}

#ifndef FAKE_NO_RECORD
__attribute__((visibility("default"))) XF86ModuleData JOIN(FAKE_NAME, ModuleData) = {&version, setup, NULL};
#endif
