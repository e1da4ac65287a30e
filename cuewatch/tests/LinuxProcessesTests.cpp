// Processes and applications as /proc and the installed desktop entries describe them.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/LinuxProcesses.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace cuewatch {
namespace {

namespace fs = std::filesystem;

TEST(LinuxProcessesTest, FlatpakIdFromTheSandboxInfo) {
    EXPECT_EQ(flatpakIdFromInfo("[Application]\nname=org.mozilla.firefox\nruntime=x\n"),
              "org.mozilla.firefox");
    EXPECT_EQ(flatpakIdFromInfo("[Instance]\nname=wrong\n[Application]\n name = us.zoom.Zoom \n"),
              "us.zoom.Zoom");
    EXPECT_EQ(flatpakIdFromInfo("[Runtime]\nname=org.freedesktop.Platform\n"), std::nullopt);
    EXPECT_EQ(flatpakIdFromInfo(""), std::nullopt);
}

TEST(LinuxProcessesTest, FlatpakIdFromTheScopeName) {
    EXPECT_EQ(flatpakIdFromCgroup("0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                                  "app-flatpak-com.google.Chrome-12345.scope\n"),
              "com.google.Chrome");
    EXPECT_EQ(flatpakIdFromCgroup("0::/app.slice/app-flatpak-org.gnome.Some-App-77.scope\n"),
              "org.gnome.Some-App");
    EXPECT_EQ(flatpakIdFromCgroup("0::/user.slice/user-1000.slice/session-2.scope\n"),
              std::nullopt);
    EXPECT_EQ(flatpakIdFromCgroup("0::/app-flatpak-.scope\n"), std::nullopt);
}

TEST(LinuxProcessesTest, ExecutableFromTheCommandLine) {
    EXPECT_EQ(executableFromCmdline(std::string("/opt/zoom/zoom\0--url\0", 21)), "zoom");
    EXPECT_EQ(executableFromCmdline("chrome"), "chrome");
    EXPECT_EQ(executableFromCmdline(""), std::nullopt);
}

TEST(LinuxProcessesTest, DesktopEntryNameIsTheUnlocalisedNameOfTheMainGroup) {
    EXPECT_EQ(desktopEntryNameFromText("[Desktop Entry]\nName[de]=Zoom DE\nName=Zoom Workplace\n"
                                       "[Desktop Action new]\nName=New\n"),
              "Zoom Workplace");
    EXPECT_EQ(desktopEntryNameFromText("[Desktop Action new]\nName=New\n"), std::nullopt);
    EXPECT_EQ(desktopEntryNameFromText("# comment\n[Desktop Entry]\r\nName=Crlf\r\n"), "Crlf");
}

TEST(LinuxProcessesTest, IdentityOfARunningProcessIsItsExecutableName) {
    testing::TempDir dir;
    fs::copy_file("/bin/sleep", dir.path() / "zoom");
    testing::ChildProcess zoom(dir.path() / "zoom", {"60"}, {}, false);
    ASSERT_TRUE(zoom.started());
    LinuxProcesses processes;
    const ProcessIdentity identity = processes.identity(zoom.pid());
    EXPECT_EQ(identity.executable, "zoom");
    EXPECT_EQ(identity.flatpakId, std::nullopt);
    EXPECT_EQ(processes.identity(0x7FFFFFF0), ProcessIdentity{});
}

TEST(LinuxProcessesTest, ParentAndStartTimeFromTheStatFileWhateverTheCommandName) {
    const std::string tail = " 0 -1 4194560 1 2 3 4 5 6 7 8 20 0 1 0 987654 10 20 30";
    EXPECT_EQ(processStatFromText("4242 (zoom) S 17 4242 4242" + tail), (ProcessStat{17, 987654}));
    EXPECT_EQ(processStatFromText("4242 (a) S 9 (b) S 3) R 1 2 3" + tail),
              (ProcessStat{1, 987654}));
    EXPECT_EQ(processStatFromText("4242 (x y) Z 0 0 0" + tail), (ProcessStat{0, 987654}));
    EXPECT_EQ(processStatFromText("4242 (broken"), std::nullopt);
    EXPECT_EQ(processStatFromText("4242 (x) S 17 1 2"), std::nullopt);
    EXPECT_EQ(processStatFromText(""), std::nullopt);
}

// The family is our parent and the parent's other children: not ourselves, not our own
// children, not whoever else runs.
TEST(LinuxProcessesTest, OurFamilyIsOurParentAndItsOtherChildren) {
    testing::TempDir dir;
    fs::copy_file("/bin/sleep", dir.path() / "zoom");
    testing::ChildProcess ourChild(dir.path() / "zoom", {"60"}, {}, false);
    ASSERT_TRUE(ourChild.started());
    LinuxProcesses processes;
    EXPECT_TRUE(processes.identity(static_cast<std::int32_t>(::getppid())).ofOurFamily);
    EXPECT_FALSE(processes.identity(static_cast<std::int32_t>(::getpid())).ofOurFamily);
    EXPECT_FALSE(processes.identity(ourChild.pid()).ofOurFamily);
    EXPECT_FALSE(processes.identity(1).ofOurFamily);

    // A sibling: a process started by a program that is started the way our parent started us.
    // The test process stands in for the parent, a child of it for the watcher.
    const pid_t stand = ::fork();
    ASSERT_GE(stand, 0);
    if (stand == 0) {
        LinuxProcesses asChild;
        ::_exit(asChild.identity(ourChild.pid()).ofOurFamily &&
                        asChild.identity(static_cast<std::int32_t>(::getppid())).ofOurFamily
                    ? 0
                    : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(stand, &status, 0), stand);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LinuxProcessesTest, DesktopEntriesFollowTheFoldersAsTheyChange) {
    testing::TempDir data;
    const fs::path later = data.path() / "later";
    fs::create_directories(data.path() / "first/applications");
    ::setenv("XDG_DATA_HOME", (data.path() / "first").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", later.c_str(), 1);
    LinuxProcesses processes;
    const fs::path entry = data.path() / "first/applications/rec.desktop";

    EXPECT_EQ(processes.desktopEntryName({"rec"}), std::nullopt);
    std::ofstream(entry) << "[Desktop Entry]\nName=Recorder\n";
    EXPECT_EQ(processes.desktopEntryName({"rec"}), "Recorder");
    std::ofstream(entry) << "[Desktop Entry]\nName=Renamed\n";
    EXPECT_EQ(processes.desktopEntryName({"rec"}), "Renamed");
    fs::rename(entry, data.path() / "first/applications/other.desktop");
    EXPECT_EQ(processes.desktopEntryName({"rec"}), std::nullopt);
    EXPECT_EQ(processes.desktopEntryName({"other"}), "Renamed");

    // A folder that was not there when the entries were first listed.
    fs::create_directories(later / "applications");
    std::ofstream(later / "applications/late.desktop") << "[Desktop Entry]\nName=Late\n";
    EXPECT_EQ(processes.desktopEntryName({"late"}), "Late");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_DATA_DIRS");
}

TEST(LinuxProcessesTest, DesktopEntriesAreFoundByStemInAnyLetterCaseFirstDirectoryFirst) {
    testing::TempDir home;
    testing::TempDir data;
    fs::create_directories(home.path() / "apps/applications");
    fs::create_directories(data.path() / "applications");
    std::ofstream(home.path() / "apps/applications/Zoom.desktop")
        << "[Desktop Entry]\nName=Zoom Workplace\n";
    std::ofstream(data.path() / "applications/zoom.desktop")
        << "[Desktop Entry]\nName=Older Zoom\n";
    std::ofstream(data.path() / "applications/org.mozilla.firefox.desktop")
        << "[Desktop Entry]\nName=Firefox\n";
    ::setenv("XDG_DATA_HOME", (home.path() / "apps").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", data.path().c_str(), 1);

    LinuxProcesses processes;
    EXPECT_EQ(processes.desktopEntryName({"zoom"}), "Zoom Workplace");
    EXPECT_EQ(processes.desktopEntryName({"firefox", "org.mozilla.firefox"}), "Firefox");
    EXPECT_EQ(processes.desktopEntryName({"nothing"}), std::nullopt);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_DATA_DIRS");
}

}  // namespace
}  // namespace cuewatch
