/* The Control Panel's applet interface: the one export CPlApplet, its messages and the
   record an applet describes itself with. A host loads the applet library, sends
   CPL_INIT and CPL_GETCOUNT, CPL_NEWINQUIRE for each applet, CPL_DBLCLK for each
   opening, then CPL_STOP for each applet and CPL_EXIT before it unloads the library. */
#ifndef PELORIN_CPL_H
#define PELORIN_CPL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CPL_INIT = 1,        /* returns 1 when the applet library may be used */
    CPL_GETCOUNT = 2,    /* returns the number of applets */
    CPL_INQUIRE = 3,
    CPL_SELECT = 4,
    CPL_DBLCLK = 5,      /* param1: applet index, param2: its applet data; opens it */
    CPL_STOP = 6,        /* param1: applet index, param2: its applet data */
    CPL_EXIT = 7,        /* before the library is unloaded */
    CPL_NEWINQUIRE = 8,  /* param1: applet index, param2: NEWCPLINFO* to fill */
};

/* 244 bytes, as the Control Panel has it. `icon` is the applet's icon id in its
   library; the host shows the icon installed under that library's name. */
typedef struct NEWCPLINFO {
    int32_t size;         /* 244 */
    int32_t flags;
    int32_t helpContext;
    int32_t appletData;   /* handed back with CPL_DBLCLK and CPL_STOP */
    int32_t icon;
    char name[32];        /* NUL-terminated */
    char info[64];
    char helpFile[128];
} NEWCPLINFO;

/* The entry point. `controlPanelWindow` is the host's window or null. */
typedef int32_t (*CplAppletFunction)(void* controlPanelWindow, uint32_t message, intptr_t param1, intptr_t param2);
int32_t CPlApplet(void* controlPanelWindow, uint32_t message, intptr_t param1, intptr_t param2);

#ifdef __cplusplus
}
static_assert(sizeof(NEWCPLINFO) == 244, "NEWCPLINFO has the Control Panel's size");
#endif

#endif
