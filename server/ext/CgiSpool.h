// The spool files of one CGI run: the server's own spool folder, a spool base claimed
// with exclusive creation, the names made from it and their removal.
#pragma once

#include "platform/UniqueFd.h"

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace sorvane {

// The names of one run's spool files. The file that claimed the base (the content file
// "KSxxxx.tmp" or the accept file) exists from CreateSpoolFiles on; the others are made
// during the run.
struct SpoolFiles {
    std::string directory;
    unsigned shard = 0;        // the sub-folder of the spool folder (its SpoolBases)
    unsigned groupSlot = 0;    // the run's slot in the record of program groups
    std::string contentFile;   // the temporary file: KSxxxx.tmp
    std::string base;          // the temporary file without its extension
    unsigned baseNumber = 0;   // the four hex digits of the base
    std::string acceptFile;    // base.acc
    std::string outputFile;    // base.out
    std::string profileFile;   // base.ini
    std::string batchFile;     // base.bat
    // base.000, base.001, ...: the external field files.
    std::string ExternalFile(unsigned index) const;
};

// The spool folder: "spool" in the home, made with mode 0700 when missing. A folder that
// is a symbolic link, no folder or another account's is refused (EACCES, ENOTDIR).
// Returns 0 or an errno value.
int PrepareSpoolDirectory(std::string& directory);

// The most sub-folders the spool folder is spread over.
inline constexpr unsigned kMaxSpoolShards = 8;

// The sub-folders of the spool folder: one per core (at most 8), or PELORIN_SPOOL_SHARDS
// (1 to 8) when the server's environment sets it. Each worker thread keeps to one of them,
// so that runs on different threads create and remove their files in different folders
// and never queue on one folder's lock.
unsigned SpoolShardCount();

// The spool sub-folder of the calling thread: "<n>" in the spool folder, made with mode
// 0700 when missing, refused as PrepareSpoolDirectory refuses its folder. Returns 0 or an
// errno value; `shard` is the sub-folder's number.
int PrepareSpoolShard(std::string& directory, unsigned& shard);

// The files a run made, as a set of bits.
enum SpoolName : unsigned {
    kSpoolAccept = 1,     // .acc
    kSpoolContent = 2,    // .tmp
    kSpoolProfile = 4,    // .ini
};

// Claims a spool base in the folder: makes "KS" and four hex digits with the extension of
// `claim` (the content file, or the accept file of a run that needs no content file),
// empty, mode 0600, with exclusive creation, choosing a base that no run of this process holds
// and of which no file is in the folder (a traced run's, one left by a server that was
// killed, one a program made after its run): its old output must never pass for the new
// program's. After the claim the base's other names are looked up once; a base with any
// of them is given up for the next. The folder is read for
// such files once (again when it is another folder by then), not looked at for every
// run: each look for a name that is not there waits for the folder's lock, which every
// run's creations and removals take. Returns 0 or an errno value.
// `shard` names the folder's own table of bases (folders of one shard number share it).
int CreateSpoolFiles(const std::string& directory, SpoolFiles& out, SpoolName claim = kSpoolContent,
                     unsigned shard = 0);

// Gives the base back when its run has ended: free again unless a file of it stays.
void ReleaseSpoolBase(const SpoolFiles& files, bool filesStay);

// Readies the spool folder when the server starts: makes its sub-folders, kills what is
// left of the programs of a server that was killed (the process groups it had noted, each
// only while its leader is the process noted or is gone), and removes the spool files left
// behind in the folder and in every sub-folder unless `keepFiles` (the CGI trace option). Nothing is done while another server of the home
// holds the folder. Later calls do nothing. Returns 0 or an errno value.
int StartSpool(bool keepFiles);

// Notes the process group of the program a run started, so that a server killed during
// the run has it killed at its next start; ForgetProgramGroup once the group is killed.
// `slot` is the run's SpoolFiles::groupSlot, or one from TakeGroupSlot.
void NoteProgramGroup(unsigned slot, pid_t group);
void ForgetProgramGroup(unsigned slot);

// A slot of that record for a run that claims no spool base (a CGI/1.1 run): apart from
// every base's slot, free again with GiveGroupSlot. kNoGroupSlot when all are taken.
inline constexpr unsigned kNoGroupSlot = ~0u;
unsigned TakeGroupSlot();
void GiveGroupSlot(unsigned slot);

// Creates a new file for writing, never one that exists or a link (mode 0600).
platform::UniqueFd CreateNewFile(const std::string& path);

// Removes a spool file; false when it could not be (a file that is gone already is no
// error).
bool RemoveSpoolFile(const std::string& path);

// The spool files of one run, removed by the trace option's rules: with the option on
// every file stays for the administrator; without it the files the program read go when
// it has ended (RemoveInputs), the output file when the reply is out (RemoveOutput), and
// whatever is left when the run ends on any path.
class SpoolRun {
public:
    // `externalFiles` counts the external field files made (the request's cgiSequence).
    SpoolRun(bool keepFiles, const std::uint16_t& externalFiles)
        : keepFiles(keepFiles), externalFiles(externalFiles) {}
    SpoolRun(const SpoolRun&) = delete;
    SpoolRun& operator=(const SpoolRun&) = delete;
    ~SpoolRun() {
        RemoveInputs();
        RemoveOutput();
        if (!files.base.empty()) ReleaseSpoolBase(files, keepFiles || removalFailed);
    }

    SpoolFiles files;
    bool batchMode = false;   // the run has a batch file
    unsigned made = 0;        // SpoolName bits: made (or being made) by the server

    // The batch, content, accept and profile files and the external field files; each of
    // the content, accept and profile files only when the run made it.
    void RemoveInputs();
    void RemoveOutput();

private:
    bool keepFiles;
    const std::uint16_t& externalFiles;
    bool inputsRemoved = false;
    bool outputRemoved = false;
    bool removalFailed = false;   // a file of the run could not be removed
    void Remove(const std::string& path);
};

}  // namespace sorvane
