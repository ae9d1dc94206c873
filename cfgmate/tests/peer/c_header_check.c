/* Compiles the registry manager's header as C and checks the field offsets of every
 * record, so that a C caller and the library agree byte for byte. */
#include "cfgmate/cfgmate.h"

#include <stddef.h>
#include <stdio.h>

/* The layout checks run at compile time, so a field that is moved, resized or padded differently
   stops the build and names the member. The small program below them then calls the library from
   C, which also shows that the header's functions link from that language. Its result is the exit
   status. */
_Static_assert(offsetof(ServerProps, accessTime) == 256, "ServerProps.accessTime");
_Static_assert(offsetof(ServerProps, debugMask) == 260, "ServerProps.debugMask");
_Static_assert(offsetof(ServerProps, debugLog) == 264, "ServerProps.debugLog");
/* 264 + 256 = 520, and each of the next two offsets is again 256 further on. */
_Static_assert(offsetof(ServerProps, errorLog) == 520, "ServerProps.errorLog");
_Static_assert(offsetof(ServerProps, mimeTypes) == 776, "ServerProps.mimeTypes");
_Static_assert(offsetof(ServerProps, forceExit) == 1032, "ServerProps.forceExit");
_Static_assert(offsetof(ServerProps, reverseDNS) == 1040, "ServerProps.reverseDNS");

_Static_assert(offsetof(TreeProps, hostIP) == 256, "TreeProps.hostIP");
_Static_assert(offsetof(TreeProps, port) == 272, "TreeProps.port");
_Static_assert(offsetof(TreeProps, treeNumber) == 288, "TreeProps.treeNumber");
_Static_assert(offsetof(TreeProps, physicalPathOnError) == 292, "TreeProps.physicalPathOnError");
/* The gap to treeName is 808 - 296 = 512 bytes, the same room treeAdmin has in TreeDataProps, from
   4 to 516. */
_Static_assert(offsetof(TreeProps, treeAdmin) == 296, "TreeProps.treeAdmin");
_Static_assert(offsetof(TreeProps, treeName) == 808, "TreeProps.treeName");

_Static_assert(offsetof(TreeAdminProps, treeNumber) == 288, "TreeAdminProps.treeNumber");
_Static_assert(offsetof(TreeAdminProps, treeName) == 292, "TreeAdminProps.treeName");
_Static_assert(offsetof(TreeDataProps, treeAdmin) == 4, "TreeDataProps.treeAdmin");
_Static_assert(offsetof(TreeDataProps, treeName) == 516, "TreeDataProps.treeName");

/* The size matters as much as the offsets for records passed in arrays, since it is the step from
   one element to the next. */
_Static_assert(sizeof(HostPermEntry) == 64, "HostPermEntry");
_Static_assert(offsetof(AliasEntry, destination) == 260 && sizeof(AliasEntry) == 516, "AliasEntry");
_Static_assert(offsetof(UserEntry, password) == 32 && sizeof(UserEntry) == 288, "UserEntry");
_Static_assert(offsetof(UsrGrpPermEntry, name) == 4 && sizeof(UsrGrpPermEntry) == 36, "UsrGrpPermEntry");
_Static_assert(offsetof(DirListProps, allowDirLists) == 256 && offsetof(DirListProps, iconsDirectory) == 780 &&
               offsetof(DirListProps, titlesFromHTML) == 1040 && sizeof(DirListProps) == 1044,
               "DirListProps");
_Static_assert(offsetof(FormatOpts, visible) == 256 && offsetof(FormatOpts, description) == 516 &&
               sizeof(FormatOpts) == 772, "FormatOpts");
/* Three fields of 256 bytes make 768, with no padding. */
_Static_assert(offsetof(MimeTypeEntry, encoding) == 512 && sizeof(MimeTypeEntry) == 768, "MimeTypeEntry");
_Static_assert(offsetof(ControlMessage, payload) == 4 && sizeof(ControlMessage) == 260, "ControlMessage");

int main(void) {
    /* Detached, the library answers without a queue. */
    ControlMessage message = {0};
    message.id = RM_DT_STOP;
    /* The program never attaches, so the call has to return at once with RM_ERR_NO_MESSAGE. */
    int32_t rc = RMGetMessage(&message);
    /* Prints the same 0 or 1 that is returned, with 0 for success. */
    printf("%d\n", rc == RM_ERR_NO_MESSAGE ? 0 : 1);
    return rc == RM_ERR_NO_MESSAGE ? 0 : 1;
}
