/* The registry manager's C interface: records, result codes, message ids and the RM...
 * functions of libcfgmate.so. Usable from C and C++. */
#ifndef PELORIN_CFGMATE_H
#define PELORIN_CFGMATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RM_API __attribute__((visibility("default")))

/* ---- Result codes --------------------------------------------------------------------
 * 0 is success; 0x10000000..0x1000001F are the registry manager's own codes; any other
 * value is a Win32 error code passed on from the registry (a small positive number). */
#define RM_OK 0
#define RM_ERR_GENERIC 0x10000000
#define RM_ERR_ACCESS_DENIED 0x10000001
#define RM_ERR_ALIAS_NOT_FOUND 0x10000002
#define RM_ERR_BAD_KEY 0x10000003
#define RM_ERR_FILE_NOT_FOUND 0x10000004
#define RM_ERR_GROUP_NOT_FOUND 0x10000005
#define RM_ERR_BAD_IP_ADDRESS 0x10000006
#define RM_ERR_MIME_INIT 0x10000007
#define RM_ERR_MIME_NOT_FOUND 0x10000008
#define RM_ERR_PATH_NOT_FOUND 0x10000009
#define RM_ERR_PROPERTY_NOT_FOUND 0x1000000a
#define RM_ERR_IN_USE 0x1000000b
#define RM_ERR_SERVER_NOT_FOUND 0x1000000c
#define RM_ERR_SYSTEM 0x1000000d
#define RM_ERR_TREE_CORRUPT 0x1000000e
#define RM_ERR_TREE_NOT_FOUND 0x1000000f
#define RM_ERR_USER_NOT_FOUND 0x10000010
#define RM_ERR_NO_RESOURCES 0x10000011
#define RM_ERR_DUPLICATE_KEY 0x10000012
#define RM_ERR_DATA_EXISTS 0x10000013
#define RM_ERR_NO_MESSAGE 0x10000014
#define RM_ERR_SEND_FAILED 0x10000015
#define RM_ERR_QUEUE_INIT 0x10000016
#define RM_ERR_EVENT_EXISTS 0x10000017
#define RM_ERR_MUTEX_EXISTS 0x10000018
#define RM_ERR_QUEUE_FULL 0x10000019
#define RM_ERR_QUEUE 0x1000001a
#define RM_ERR_NOT_LISTENING 0x1000001b
#define RM_ERR_BAD_PARAMETER 0x1000001c
#define RM_ERR_NAME_TOO_LONG 0x1000001d
#define RM_ERR_NO_HOST_PERMS 0x1000001e
#define RM_ERR_NO_USER_PERMS 0x1000001f

/* ---- Attachment ---------------------------------------------------------------------- */
#define RM_ROLE_CONTROL_CENTER 0 /* role argument of RMInitConfig */
#define RM_ROLE_SERVER 1
#define RM_INSTALL_APPLICATION 0 /* installKind argument of RMInitConfig */
#define RM_INSTALL_SERVICE 1
#define RM_SERVER_IGNORE_MASK 0xFFF81FF0u /* the server's ignoreMask */

/* ---- Status values (TreeStatus of the server and of each tree) ----------------------- */
#define RM_STATUS_RUNNING 0x80000
#define RM_STATUS_STOPPED 0x100000
#define RM_STATUS_PAUSED 0x200000
#define RM_STATUS_UNKNOWN 0x800000

/* ---- Message ids (one bit each) ------------------------------------------------------ */
#define RM_DT_START 0x1u
#define RM_DT_STOP 0x2u
#define RM_DT_PAUSE 0x4u
#define RM_DT_CONTINUE 0x8u
#define RM_KEY_ADDED 0x10u
#define RM_VALUE_SET 0x20u
#define RM_VALUE_CHANGED 0x40u
#define RM_KEY_DELETED 0x80u
#define RM_VALUE_DELETED 0x100u
#define RM_MIME_RELOAD 0x800u
#define RM_SRV_PROPS_CHG 0x4000u
#define RM_DT_PROPS_CHG 0x10000u
#define RM_DT_NEWTREE_CHG 0x20000u
#define RM_DT_DELTREE_CHG 0x40000u
#define RM_QUEUE_STOP 0x1000000u
#define RM_PEER_CLOSED 0x2000000u
#define RM_STATUS_CHG 0x4000000u
#define RM_SRV_BUSY 0x10000000u
#define RM_SRV_IDLE 0x20000000u
#define RM_SUBTREE_DELETED 0x40000000u

/* ---- Access answers ------------------------------------------------------------------ */
#define RM_ACCESS_ALLOWED 0x101
#define RM_ACCESS_DENIED 0x102
#define RM_ACCESS_TEST_NAME 0x103

/* ---- Alias types --------------------------------------------------------------------- */
#define RM_ALIAS_NONE 0
#define RM_ALIAS_NO 1
#define RM_ALIAS_STANDARD 2
#define RM_ALIAS_CGI 3
#define RM_ALIAS_WINCGI 4
#define RM_ALIAS_IMAGE 5
#define RM_ALIAS_STDCGI 6   /* "StdCGI": a CGI/1.1 program on pipes (stdin, stdout, stderr) */

/* ---- Field sizes --------------------------------------------------------------------- */
#define RM_STRING_SIZE 256   /* every char[256] field: at most 255 characters and a NUL */
#define RM_HOST_IP_SIZE 16
#define RM_HOST_ENTRY_SIZE 64
#define RM_NAME_SIZE 32      /* user and group names: at most 31 characters */

/* ---- Records ------------------------------------------------------------------------- */

/* Server-wide settings in Parameters\Server (1044 bytes). */
typedef struct ServerProps {
    char accessLog[256];
    int32_t accessTime;
    int32_t debugMask;
    char debugLog[256];
    char errorLog[256];
    char mimeTypes[256];
    int32_t forceExit;
    int32_t networkTimeOut;
    int32_t reverseDNS;
} ServerProps;

/* The server's operating settings in Parameters\Server beside those of ServerProps
 * (20 bytes). A value missing from the registry reads as its default. */
typedef struct ServerRunProps {
    int32_t stopTimeOut;            /* StopTimeOut: seconds requests in progress get when
                                       the server stops (5) */
    int32_t accessLogFormat;        /* AccessLogFormat: 0 the server's own lines, 1 the
                                       NCSA combined format with LF line ends (0) */
    int32_t headTimeOut;            /* HeadTimeOut: seconds a client has to send its whole
                                       request head (20) */
    int32_t maxAddressConnections;  /* MaxAddressConnections: connections one client
                                       address may hold open on a tree (64) */
    int32_t keepAliveTimeOut;       /* KeepAliveTimeOut: seconds a connection is kept open
                                       for the client's next request; 0 closes it after
                                       every answer (5) */
} ServerRunProps;

#define RM_STOP_TIME_OUT_DEFAULT 5
#define RM_HEAD_TIME_OUT_DEFAULT 20
#define RM_MAX_ADDRESS_CONNECTIONS_DEFAULT 64
#define RM_KEEP_ALIVE_TIME_OUT_DEFAULT 5
#define RM_ACCESS_LOG_OWN 0
#define RM_ACCESS_LOG_COMBINED 1

/* A document tree, all of it (1064 bytes). */
typedef struct TreeProps {
    char serverHost[256];
    char hostIP[16];
    int32_t port;
    int32_t maxConnections;
    int32_t priority;
    int32_t autoStart;
    int32_t treeNumber;
    int32_t physicalPathOnError;
    char treeAdmin[256];
    char documentRoot[256];
    char treeName[256];
} TreeProps;

/* What the server needs to listen for a tree (548 bytes). */
typedef struct TreeAdminProps {
    char serverHost[256];
    char hostIP[16];
    int32_t port;
    int32_t maxConnections;
    int32_t priority;
    int32_t autoStart;
    int32_t treeNumber;
    char treeName[256];
} TreeAdminProps;

/* What a request needs of its tree (772 bytes). */
typedef struct TreeDataProps {
    int32_t physicalPathOnError;
    char treeAdmin[256];
    char documentRoot[256];
    char treeName[256];
} TreeDataProps;

/* One host entry: a dotted address, a host name or a domain suffix (64 bytes). */
typedef struct HostPermEntry {
    char host[64];
} HostPermEntry;

/* One alias (516 bytes). */
typedef struct AliasEntry {
    int32_t type;
    char url[256];
    char destination[256];
} AliasEntry;

/* One user: name and password or hash (288 bytes). */
typedef struct UserEntry {
    char name[32];
    char password[256];
} UserEntry;

/* One admitted user (isUser 1) or group (isUser 0) of a directory (36 bytes). */
typedef struct UsrGrpPermEntry {
    int32_t isUser;
    char name[32];
} UsrGrpPermEntry;

/* Directory-listing settings of a tree (1044 bytes). */
typedef struct DirListProps {
    char directoryIndex[256];
    int32_t allowDirLists;
    char indexHeader[256];
    char indexFooter[256];
    int32_t includeIcons;
    int32_t iconsSelectable;
    char iconsDirectory[256];
    int32_t showDescs;
    int32_t titlesFromHTML;
} DirListProps;

/* One set of display options (772 bytes). visible -1 and the texts "<Default>" mean
 * "not set". */
typedef struct FormatOpts {
    char name[256];
    int32_t visible;
    char icon[256];
    char description[256];
} FormatOpts;

/* One line of the MIME type table (768 bytes). */
typedef struct MimeTypeEntry {
    char extension[256];
    char mimeType[256];
    char encoding[256];
} MimeTypeEntry;

/* A message as the caller sees it (260 bytes): the id, then an integer (a tree number,
 * 0 for the server) or a text of at most 255 characters. */
typedef struct ControlMessage {
    uint32_t id;
    union {
        int32_t integer;
        char text[256];
    } payload;
} ControlMessage;

/* Called on the queue watcher thread, outside every lock, once for each application
 * message that reaches the head of the process's queue. */
typedef void (*RMCallback)(void);

/* ---- Configuration session ----------------------------------------------------------- */
RM_API int32_t RMInitConfig(int32_t role, int32_t installKind, uint32_t ignoreMask,
                            RMCallback callback);
RM_API int32_t RMTermConfig(void);
RM_API int32_t RMInitTreeStatus(void);

/* ---- Server properties and status ---------------------------------------------------- */
RM_API int32_t RMGetServerProps(ServerProps* props);
/* A REG_DWORD of the server key that ServerProps does not carry (such as "MaxAuthFailures"):
   RM_OK with *value, RM_ERR_PATH_NOT_FOUND when it is not set, RM_ERR_TREE_CORRUPT when it is
   no number, RM_ERR_BAD_PARAMETER for a null argument. */
RM_API int32_t RMGetServerSetting(const char* name, int32_t* value);
RM_API int32_t RMSetServerProps(const ServerProps* props);
/* Fills props from the cache, defaults for missing values; RM_ERR_TREE_CORRUPT when a
   value has the wrong type (the others are still filled). */
RM_API int32_t RMGetServerRunProps(ServerRunProps* props);
RM_API int32_t RMGetServerStatus(int32_t tree, int32_t* status);
RM_API int32_t RMSetServerStatus(int32_t tree, int32_t status);

/* ---- Document trees ------------------------------------------------------------------ */
RM_API int32_t RMGetTreeCount(int32_t* count);
RM_API int32_t RMGetTreeList(int32_t capacity, int32_t* numbers, int32_t* count);
RM_API int32_t RMCreateTree(const TreeProps* props, int32_t* treeNumber);
RM_API int32_t RMDeleteTree(int32_t tree);
RM_API int32_t RMGetTreeProps(int32_t tree, TreeProps* props);
RM_API int32_t RMSetTreeProps(int32_t tree, const TreeProps* props);
RM_API int32_t RMGetTreeAdminProps(int32_t tree, TreeAdminProps* props);
RM_API int32_t RMGetTreeDataProps(int32_t tree, TreeDataProps* props);

/* ---- Host permissions ---------------------------------------------------------------- */
RM_API int32_t RMGetHostPermCount(int32_t tree, const char* dir, int32_t* allowAll,
                                  int32_t* count);
RM_API int32_t RMGetHostPermList(int32_t tree, const char* dir, uint32_t capacity,
                                 HostPermEntry* entries, uint32_t* count);
RM_API int32_t RMSetHostPermList(int32_t tree, const char* dir, int32_t allowAll,
                                 uint32_t count, const HostPermEntry* entries);
/* address: the client's IPv4 address in network byte order. */
RM_API int32_t RMTestHostAddress(int32_t tree, const char* urlDir, uint32_t address,
                                 int32_t* answer);
RM_API int32_t RMTestHostName(int32_t tree, const char* urlDir, const char* hostName,
                              int32_t* answer);

/* ---- Aliases ------------------------------------------------------------------------- */
RM_API int32_t RMGetAliasCount(int32_t tree, int32_t* count);
RM_API int32_t RMGetAliasList(int32_t tree, uint32_t capacity, AliasEntry* entries,
                              uint32_t* count);
RM_API int32_t RMSetAlias(int32_t tree, const AliasEntry* alias);
RM_API int32_t RMDeleteAlias(int32_t tree, const AliasEntry* alias);
RM_API int32_t RMIsAlias(int32_t tree, const char* urlPath, int32_t* type, char* destination);

/* ---- Users, groups, directory permissions -------------------------------------------- */
RM_API int32_t RMAddUser(int32_t tree, int32_t hash, const UserEntry* user);
RM_API int32_t RMDeleteUser(int32_t tree, const char* name);
RM_API int32_t RMGetUserCount(int32_t tree, int32_t* count);
RM_API int32_t RMGetUserList(int32_t tree, uint32_t capacity, UserEntry* users,
                             int32_t* count);
RM_API int32_t RMAddGroup(int32_t tree, const char* group, uint32_t* count,
                          const UserEntry* members);
RM_API int32_t RMDeleteGroup(int32_t tree, const char* group);
RM_API int32_t RMGetGroupCount(int32_t tree, int32_t* count);
/* names: capacity slots of 32 bytes each. */
RM_API int32_t RMGetGroupList(int32_t tree, uint32_t capacity, char (*names)[32],
                              int32_t* count);
RM_API int32_t RMGetGrp2UsrsCount(int32_t tree, const char* group, int32_t* count);
RM_API int32_t RMGetGrp2UsrsList(int32_t tree, const char* group, uint32_t capacity,
                                 UserEntry* members, int32_t* count);
RM_API int32_t RMGetDirUsrGrpPermCount(int32_t tree, const char* dir, int32_t* allowAll,
                                       int32_t* count);
RM_API int32_t RMGetUsrGrpPermList(int32_t tree, const char* dir, uint32_t capacity,
                                   UsrGrpPermEntry* entries, uint32_t* count);
RM_API int32_t RMSetUsrGrpPermList(int32_t tree, const char* dir, int32_t allowAll,
                                   uint32_t count, const UsrGrpPermEntry* entries);
RM_API int32_t RMTestUser(int32_t tree, const char* urlDir, const char* user,
                          const char* password, int32_t* answer);

/* ---- Directory listings and display options ------------------------------------------ */
RM_API int32_t RMGetDirListProps(int32_t tree, DirListProps* props);
RM_API int32_t RMSetDirListProps(int32_t tree, const DirListProps* props);
RM_API int32_t RMGetDefFormatOptsCount(int32_t tree, int32_t* count);
RM_API int32_t RMGetDefFormatOptsList(int32_t tree, uint32_t capacity, FormatOpts* entries,
                                      int32_t* count);
RM_API int32_t RMSetDefFormatOptsList(int32_t tree, uint32_t n, const FormatOpts* entries,
                                      int32_t* count);
RM_API int32_t RMSetDefFormatOpts(int32_t tree, const FormatOpts* opts);
RM_API int32_t RMGetFormatOpts(int32_t tree, const char* dir, const char* file,
                               FormatOpts* opts);
RM_API int32_t RMSetFormatOpts(int32_t tree, const char* dir, const char* file,
                               const FormatOpts* opts);
RM_API int32_t RMGetDirListVisible(int32_t tree, const char* dir, const char* name,
                                   int32_t isSubDir, int32_t* visible);
/* icon and description: caller buffers of 256 bytes. */
RM_API int32_t RMGetDirListIcon(int32_t tree, const char* dir, const char* name,
                                int32_t isSubDir, char* icon);
RM_API int32_t RMGetDirListDescription(int32_t tree, const char* dir, const char* name,
                                       int32_t isSubDir, char* description);
RM_API int32_t RMGetDefIconDir(char* dir);
RM_API int32_t RMSetDefIconDir(const char* dir);
/* A count that moves whenever this process's copy of the configuration changes: answers
   worked out from lookups made between two equal counts may be kept until it moves. */
RM_API int32_t RMGetConfigGeneration(uint64_t* generation);

/* ---- MIME types ---------------------------------------------------------------------- */
RM_API int32_t RMGetDefMIMEType(MimeTypeEntry* entry);
RM_API int32_t RMSetDefMIMEType(const MimeTypeEntry* entry);
RM_API int32_t RMGetExtMIMETypeCount(int32_t* count);
RM_API int32_t RMGetExtMIMETypeList(uint32_t capacity, MimeTypeEntry* entries,
                                    uint32_t* count);
/* mimeType and encoding: caller buffers of 256 bytes at least. */
RM_API int32_t RMGetExtMIMEType(const char* extension, char* mimeType, char* encoding);
RM_API int32_t RMSetExtMIMETypeList(uint32_t n, const MimeTypeEntry* entries,
                                    uint32_t* count);

/* ---- Message queue ------------------------------------------------------------------- */
RM_API int32_t RMSendMessage(const ControlMessage* message, int32_t isInteger);
RM_API int32_t RMBrdCastMessage(const ControlMessage* message, int32_t isInteger);
RM_API int32_t RMGetMessage(ControlMessage* message);
RM_API int32_t RMPeekMessage(ControlMessage* message);
RM_API int32_t RMGetMessageInfo(uint32_t* id);
/* *attached: 1 while the other role's process is attached to this home's queue, 0 when
 * none is (one killed outright included, though it sent no RM_PEER_CLOSED). RM_OK, or
 * RM_ERR_BAD_PARAMETER for a null pointer, RM_ERR_NOT_LISTENING when not attached. */
RM_API int32_t RMGetPeerAttached(int32_t* attached);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(ServerProps) == 1044, "ServerProps layout");
static_assert(sizeof(ServerRunProps) == 20, "ServerRunProps layout");
static_assert(sizeof(TreeProps) == 1064, "TreeProps layout");
static_assert(sizeof(TreeAdminProps) == 548, "TreeAdminProps layout");
static_assert(sizeof(TreeDataProps) == 772, "TreeDataProps layout");
static_assert(sizeof(HostPermEntry) == 64, "HostPermEntry layout");
static_assert(sizeof(AliasEntry) == 516, "AliasEntry layout");
static_assert(sizeof(UserEntry) == 288, "UserEntry layout");
static_assert(sizeof(UsrGrpPermEntry) == 36, "UsrGrpPermEntry layout");
static_assert(sizeof(DirListProps) == 1044, "DirListProps layout");
static_assert(sizeof(FormatOpts) == 772, "FormatOpts layout");
static_assert(sizeof(MimeTypeEntry) == 768, "MimeTypeEntry layout");
static_assert(sizeof(ControlMessage) == 260, "ControlMessage layout");
#else
_Static_assert(sizeof(ServerProps) == 1044, "ServerProps layout");
_Static_assert(sizeof(ServerRunProps) == 20, "ServerRunProps layout");
_Static_assert(sizeof(TreeProps) == 1064, "TreeProps layout");
_Static_assert(sizeof(TreeAdminProps) == 548, "TreeAdminProps layout");
_Static_assert(sizeof(TreeDataProps) == 772, "TreeDataProps layout");
_Static_assert(sizeof(ControlMessage) == 260, "ControlMessage layout");
#endif

#endif /* PELORIN_CFGMATE_H */
