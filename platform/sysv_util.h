// Internal to platform/: small System V helpers shared by the mutex, event
// and segment code (mode of every object, state reads, the open-time poll).
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cstdint>
#include <string>

namespace qx {
namespace sysv {

// Objects are private to their owner: another user can neither read a token's
// cached files nor hold its locks.
constexpr int kMode = 0600;

union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

int GetVal(int semId);
bool SetVal(int semId, int value);
bool RemoveSem(int semId);
// Marks a freshly initialised semaphore as operated on (sets sem_otime), so
// openers stop their initialisation poll at once.
void Touch(int semId);
// Waits up to 100 x 20 us for the creator to have operated on the semaphore.
bool PollInitialised(int semId);

// An object this process may use: this user made it and owns it, and it grants
// nothing to anyone else. Anything else under one of the user's keys was
// planted by another user (who can also hand an object over to any owner, but
// never change its creator) and is never used.
bool OwnObject(const ipc_perm& perm);

enum class Kind { kSegment, kSemaphore };

// Debug line for an object that cannot be made: another user's under the key,
// or a system limit reached. `what` names the object ("mutex", "event").
void ReportCreateError(Kind kind, const char* what, const std::string& name, int error);

// What the candidate keys of a name hold.
struct Found {
    int id = -1;               // this user's object of the name, -1 when none
    int32_t key = -1;          // its key
    int32_t freeKey = -1;      // the first candidate key with no object, -1 when none
    bool othersHold = false;   // another user's object holds a key looked at
    bool passedOver = false;   // ... one before the object found or the free key
    bool noneMadeYet = false;  // the user has made no object here yet: no key was looked at

    // No object of this user's has the name, and nothing keeps one from being made.
    bool Missing() const { return id == -1 && (freeKey != -1 || noneMadeYet); }
};
// Why a name's object is looked for: a look alone makes nothing, not even the
// anchor of the user's keys (user_key.h), so a program that only looks (one
// that never opens a reader) leaves no object behind.
enum class Purpose { kLook, kMake };
// Looks through the name's candidate keys for this user's object. When every
// key is taken by another user's object, nothing is found and there is no
// free key: the object is not made, and the user's keys stay as they are.
Found FindOwn(Kind kind, const std::string& name, Purpose purpose);
// FindOwn among the `count` keys given, in order, without a line.
Found FindOwnAmong(Kind kind, const int32_t* keys, unsigned count);
// The line that another user's object holds a key of `name`: once a process,
// for every later lookup would meet it again.
void TellPassedOver(const std::string& name);
// A segment made by a program whose keys are its own (KeysOfThisProgramAlone)
// is marked removed as soon as it is attached: it then goes with the
// program's last attachment, at its end or crash. Its key no longer finds it;
// the program's table of kept segments does (FindOwn). The usual program
// keeps none: its segments outlive it for its user's next programs.
void KeepWithProgram(const std::string& name, int32_t key, int id);
// The kept segment of the name (and the key it was made under), -1 when none.
int KeptSegment(const std::string& name, int32_t* key = nullptr);
// Drops a segment from the table: removed, or (onlyIfGone) gone with its last
// attachment.
void ForgetKept(int id, bool onlyIfGone);

// False where the kernel removes a segment once nobody has it attached
// (kernel.shm_rmid_forced, for this IPC namespace): read once a process.
bool SegmentsOutliveTheirUsers();

// The id under `key` when it is this user's object, else -1.
int OwnAt(Kind kind, int32_t key);
// The key of the object of that id (-1 when it cannot be read).
int32_t KeyOf(Kind kind, int id);

}  // namespace sysv
}  // namespace qx
