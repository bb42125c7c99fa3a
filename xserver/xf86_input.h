/* The X server's input-driver interface as our stand-in server provides it: records, codes and operations. */
#ifndef ZELVO_XSERVER_XF86_INPUT_H
#define ZELVO_XSERVER_XF86_INPUT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Basic server types -------------------------------------------------------------------- */

typedef void *pointer;
typedef int Bool;
typedef uint8_t CARD8;
typedef uint16_t CARD16;
typedef uint32_t CARD32;
typedef int32_t INT32;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Status codes answered by device control, mode switching and device-control requests. */
#define Success 0
#define BadValue 2

/* Device-control codes. */
#define DEVICE_INIT 0
#define DEVICE_ON 1
#define DEVICE_OFF 2
#define DEVICE_CLOSE 3

/* Valuator axis modes. */
#define Relative 0
#define Absolute 1

/* InputInfoRec.flags bits. */
#define XI86_CONFIGURED 0x02
#define XI86_SEND_DRAG_EVENTS 0x08
#define XI86_POINTER_CAPABLE 0x40

/* Log message types for xf86Msg. */
typedef enum {
    X_PROBED = 0,
    X_CONFIG = 1,
    X_DEFAULT = 2,
    X_CMDLINE = 3,
    X_NOTICE = 4,
    X_ERROR = 5,
    X_WARNING = 6,
    X_INFO = 7,
    X_NONE = 8
} MessageType;

/* ---- Screens ------------------------------------------------------------------------------- */

#define MAXSCREENS 16

typedef struct _Screen {
    int myNum;
    short width;  /* pixels */
    short height; /* pixels */
} ScreenRec, *ScreenPtr;

typedef struct _ScreenInfo {
    int numScreens;
    ScreenPtr screens[MAXSCREENS];
} ScreenInfo;

extern ScreenInfo screenInfo;

/* ---- Devices ------------------------------------------------------------------------------- */

typedef struct _Client *ClientPtr; /* never looked into by a driver */

typedef struct _DeviceRec {
    pointer devicePrivate; /* the device's InputInfoRec */
    Bool on;
} DeviceRec;

typedef struct _DeviceIntRec {
    DeviceRec public_; /* the server's name "public" is a C++ keyword */
    int id;
} DeviceIntRec, *DeviceIntPtr;

/* One motion-history entry, as xf86GetMotionEvents hands them out. */
typedef struct _xTimecoord {
    CARD32 time;
    INT32 x;
    INT32 y;
} xTimecoord;

typedef int (*ValuatorMotionProcPtr)(DeviceIntPtr dev, xTimecoord *buff, unsigned long start,
                                     unsigned long stop, ScreenPtr pScreen);

/* XInput device controls: a header common to all, then the control's own fields. */
#define DEVICE_RESOLUTION 1
#define DEVICE_ABS_CALIB 2
#define DEVICE_CORE 3
#define DEVICE_ENABLE 4
#define DEVICE_ABS_AREA 5

typedef struct _xDeviceCtl {
    CARD16 control; /* one of DEVICE_RESOLUTION .. DEVICE_ABS_AREA */
    CARD16 length;
} xDeviceCtl;

typedef struct _xDeviceAbsCalibCtl {
    CARD16 control; /* DEVICE_ABS_CALIB */
    CARD16 length;
    INT32 min_x;
    INT32 max_x;
    INT32 min_y;
    INT32 max_y;
    CARD32 flip_x;
    CARD32 flip_y;
    CARD32 rotation;
    CARD32 button_threshold;
} xDeviceAbsCalibCtl;

/* The configuration file's input-device section, as the server hands it to pre-initialisation. */
typedef struct _IDevRec {
    const char *identifier;
    const char *driver;
    pointer commonOptions; /* the section's Option lines, an option list */
    pointer extraOptions;
} IDevRec, *IDevPtr;

struct _InputDriverRec;
struct _InputInfoRec;
typedef struct _InputInfoRec *InputInfoPtr;

/* The server's per-device record that a driver fills at pre-initialisation. */
typedef struct _InputInfoRec {
    struct _InputInfoRec *next;
    char *name;
    int flags;
    const char *type_name;
    struct _InputDriverRec *drv;
    int (*device_control)(DeviceIntPtr device, int what);
    void (*read_input)(InputInfoPtr local);
    int (*control_proc)(InputInfoPtr local, xDeviceCtl *control);
    void (*close_proc)(InputInfoPtr local);
    int (*switch_mode)(ClientPtr client, DeviceIntPtr dev, int mode);
    Bool (*conversion_proc)(InputInfoPtr local, int first, int num, int v0, int v1, int v2,
                            int v3, int v4, int v5, int *x, int *y);
    Bool (*reverse_conversion_proc)(InputInfoPtr local, int x, int y, int *valuators);
    int fd;
    DeviceIntPtr dev;
    pointer private_; /* the driver's own per-device record */
    int private_flags;
    int history_size;
    IDevPtr conf_idev;
    pointer options; /* option list collected at pre-initialisation */
} InputInfoRec;

typedef struct _InputDriverRec {
    int driverVersion;
    const char *driverName;
    void (*Identify)(int flags);
    InputInfoPtr (*PreInit)(struct _InputDriverRec *drv, IDevPtr dev, int flags);
    void (*UnInit)(struct _InputDriverRec *drv, InputInfoPtr pInfo, int flags);
    pointer module;
    int refCount;
} InputDriverRec, *InputDriverPtr;

/* ---- Module records ------------------------------------------------------------------------ */

#define MODINFOSTRING1 0xEF23FDC5u
#define MODINFOSTRING2 0x10DC023Au
#define ABI_CLASS_XINPUT "X.Org XInput driver"
#define MOD_CLASS_XINPUT "X.Org XInput Driver"
#define ABI_XINPUT_VERSION 0x00020000u /* major in the upper 16 bits, minor in the lower */
#define GET_ABI_MAJOR(v) ((v) >> 16)
#define GET_ABI_MINOR(v) ((v)&0xFFFF)

typedef struct {
    const char *modname;
    const char *vendor;
    CARD32 _modinfo1_; /* MODINFOSTRING1 */
    CARD32 _modinfo2_; /* MODINFOSTRING2 */
    CARD32 xf86version;
    CARD8 majorversion;
    CARD8 minorversion;
    CARD16 patchlevel;
    const char *abiclass;
    CARD32 abiversion;
    const char *moduleclass;
    CARD32 checksum[4];
} XF86ModuleVersionInfo;

typedef pointer (*ModuleSetupProc)(pointer module, pointer opts, int *errmaj, int *errmin);
typedef void (*ModuleTearDownProc)(pointer teardowndata);

typedef struct {
    XF86ModuleVersionInfo *vers;
    ModuleSetupProc setup;
    ModuleTearDownProc teardown;
} XF86ModuleData;

/* ---- Buffered serial reader and writer ----------------------------------------------------- */

typedef struct _XISBuffer XISBuffer;

XISBuffer *XisbNew(int fd, ssize_t size);
void XisbFree(XISBuffer *b);
int XisbRead(XISBuffer *b);                               /* 0..255, or negative when none waits */
ssize_t XisbWrite(XISBuffer *b, unsigned char *msg, ssize_t len); /* count written */
void XisbBlockDuration(XISBuffer *b, int block_duration_usec);    /* -1: reads never wait */
void XisbTrace(XISBuffer *b, int trace);

/* ---- Operations ---------------------------------------------------------------------------- */

void xf86LoaderReqSymLists(const char **list0, ...); /* lists end with a null list */
void xf86AddInputDriver(InputDriverPtr driver, pointer module, int flags);

pointer Xcalloc(unsigned long amount);
void Xfree(pointer ptr);

InputInfoPtr xf86AllocateInput(InputDriverPtr drv, int flags);

void xf86CollectInputOptions(InputInfoPtr pInfo, const char **defaultOpts, pointer extraOpts);
void xf86OptionListReport(pointer parm);
pointer xf86OptionListCreate(const char **options, int count, int used);
void xf86OptionListFree(pointer opt);
int xf86SetIntOption(pointer optlist, const char *name, int deflt);
char *xf86SetStrOption(pointer optlist, const char *name, const char *deflt);
char *xf86FindOptionValue(pointer options, const char *name);
void xf86ProcessCommonOptions(InputInfoPtr pInfo, pointer options);
int xf86NameCmp(const char *s1, const char *s2);

int xf86OpenSerial(pointer options);
int xf86SetSerial(int fd, pointer options);
int xf86CloseSerial(int fd);
int xf86FlushInput(int fd);

void AddEnabledDevice(int fd);
void RemoveEnabledDevice(int fd);

Bool InitButtonClassDeviceStruct(DeviceIntPtr dev, int numButtons, CARD8 *map);
Bool InitValuatorClassDeviceStruct(DeviceIntPtr dev, int numAxes, ValuatorMotionProcPtr motionProc,
                                   int numMotionEvents, int mode);
void InitValuatorAxisStruct(DeviceIntPtr dev, int axnum, int minval, int maxval, int resolution,
                            int min_res, int max_res);
Bool InitProximityClassDeviceStruct(DeviceIntPtr dev);
void xf86MotionHistoryAllocate(InputInfoPtr pInfo);
int xf86GetMotionEvents(DeviceIntPtr dev, xTimecoord *buff, unsigned long start,
                        unsigned long stop, ScreenPtr pScreen);
int xf86ScaleAxis(int Cx, int Sxhigh, int Sxlow, int Rxhigh, int Rxlow);

void xf86XInputSetScreen(InputInfoPtr pInfo, int screen_number, int x, int y);
/* The valuators follow as num_valuators int arguments. */
void xf86PostMotionEvent(DeviceIntPtr device, int is_absolute, int first_valuator,
                         int num_valuators, ...);
void xf86PostButtonEvent(DeviceIntPtr device, int is_absolute, int button, int is_down,
                         int first_valuator, int num_valuators, ...);
void xf86PostProximityEvent(DeviceIntPtr device, int is_in, int first_valuator,
                            int num_valuators, ...);

void xf86Msg(MessageType type, const char *format, ...) __attribute__((format(printf, 2, 3)));
void xf86ErrorF(const char *format, ...) __attribute__((format(printf, 1, 2)));
void xf86ErrorFVerb(int verb, const char *format, ...) __attribute__((format(printf, 2, 3)));
void ErrorF(const char *format, ...) __attribute__((format(printf, 1, 2)));
int xf86GetVerbosity(void);

/* The server's own spellings of C library functions. */
void *xf86memset(void *s, int c, size_t n);
int xf86sscanf(const char *s, const char *format, ...);
int xf86strcmp(const char *s1, const char *s2);
size_t xf86strlen(const char *s);
int xf86strncmp(const char *s1, const char *s2, size_t n);
char *xf86strncpy(char *dest, const char *src, size_t n);

#ifdef __cplusplus
}
#endif

#endif
