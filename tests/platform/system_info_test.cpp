// System readers on fake trees: os-release, cpuinfo, DRM cards with software drivers and pci.ids names,
// and kernel release numbers.
#include "platform/audio_endpoints.h"
#include "platform/crash_handler.h"
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <dlfcn.h>

using namespace telvor;

namespace {

// Builds small trees of system files in a temporary folder and checks what the readers make of
// them. Paths are relative to that folder, missing parent folders are made, and a reader is then
// pointed at the tree instead of the real system. Within a test the files add up, so the order of
// writes and reads matters: a later file can change the next answer. The kernel, processor count
// and module checks also use the running system.
void put(const QTemporaryDir& root, const QString& path, const QByteArray& content) {
    QDir(root.path()).mkpath(QFileInfo(path).path());
    QFile f(root.filePath(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

}  // namespace

TEST(SystemInfo, KernelReleaseNumbers) {
    struct Case {
        const char* release;
        std::optional<std::int64_t> major, minor, patch;
    };
    // Digits in the suffix are not mistaken for version parts, and a part that is missing stays
    // empty instead of becoming 0.
    const Case cases[] = {
        {"6.1.0-18-amd64", 6, 1, 0},
        {"6.18.44-fc-v1782", 6, 18, 44},
        {"5.15", 5, 15, std::nullopt},
        {"weird", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const KernelVersion k = parseKernelRelease("Linux", c.release);
        EXPECT_EQ(k.major, c.major) << c.release;
        EXPECT_EQ(k.minor, c.minor) << c.release;
        EXPECT_EQ(k.patch, c.patch) << c.release;
    }
    ASSERT_TRUE(readKernelVersion());
    EXPECT_EQ(readKernelVersion()->name, "Linux");
}

TEST(SystemInfo, OperatingSystemAndProcessor) {
    QTemporaryDir root;
    EXPECT_FALSE(readOperatingSystemName(root.path().toStdString()));
    // Without a PRETTY_NAME the answer is put together from NAME and VERSION_ID, with the quotes
    // removed.
    put(root, "usr/lib/os-release", "NAME=\"Fallback\"\nVERSION_ID=3\n");
    EXPECT_EQ(readOperatingSystemName(root.path().toStdString()), "Fallback 3");
    // The file under usr/lib is still there, so this shows that the one under etc comes first, and
    // that PRETTY_NAME wins over NAME.
    put(root, "etc/os-release", "# comment\nNAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    EXPECT_EQ(readOperatingSystemName(root.path().toStdString()), "Debian GNU/Linux 12 (bookworm)");

    put(root, "proc/cpuinfo",
        "processor\t: 0\nvendor_id\t: X\nmodel name\t: Example CPU @ 3.00GHz  \n\nprocessor\t: 1\n");
    EXPECT_EQ(readCpuModel(root.filePath("proc").toStdString()), "Example CPU @ 3.00GHz");
    // With no model name in the file, the Hardware line is used.
    put(root, "arm/cpuinfo", "processor\t: 0\nHardware\t: Board X\n");
    EXPECT_EQ(readCpuModel(root.filePath("arm").toStdString()), "Board X");
    // A model name of blanks alone counts as none: the result is empty, not an empty text.
    put(root, "none/cpuinfo", "processor\t: 0\nmodel name\t: \n");
    EXPECT_FALSE(readCpuModel(root.filePath("none").toStdString()));
    EXPECT_GE(onlineLogicalProcessors(), 1);
}

TEST(SystemInfo, GraphicsAdaptersLeaveSoftwareOnesOut) {
    QTemporaryDir root;
    const std::string sys = root.filePath("sys").toStdString();
    EXPECT_FALSE(readGraphicsAdapters(sys, {}).has_value()) << "no DRM folder: cannot list";
    QDir(root.path()).mkpath("sys/class/drm");
    // An existing folder without cards gives an empty list, unlike the missing folder above, which
    // gives no list at all.
    EXPECT_EQ(readGraphicsAdapters(sys, {})->size(), 0u);

    put(root, "sys/class/drm/card1/device/uevent", "DRIVER=amdgpu\nPCI_ID=1002:73BF\n");
    // 17163091968 bytes divided by 1048576 is the 16368 MiB expected below.
    put(root, "sys/class/drm/card1/device/mem_info_vram_total", "17163091968\n");
    // Left out because of its driver. The connector and the render node that follow are not cards
    // and must not be counted either.
    put(root, "sys/class/drm/card0/device/uevent", "DRIVER=simpledrm\n");
    put(root, "sys/class/drm/card0-HDMI-A-1/status", "connected\n");
    put(root, "sys/class/drm/renderD128/dev", "226:128\n");
    // The list below has no vendor 8086, so the model falls back to the driver's name and the
    // identifier in lower case.
    put(root, "sys/class/drm/card10/device/uevent", "DRIVER=i915\nPCI_ID=8086:3E92\n");
    // Vendors start at the margin, devices have one tab and subsystems two. The identifier 73BF
    // from the card has to match 73bf here, so case must not matter.
    put(root, "pci.ids",
        "# list\n1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t73bf  Navi 21 [Radeon RX 6800]\n"
        "\t\t1002 0e3a  subsystem\n1043  Other\n");
    // The first path does not exist, which must not stop the search from reaching the second.
    const auto adapters =
        readGraphicsAdapters(sys, {root.filePath("missing.ids").toStdString(), root.filePath("pci.ids").toStdString()});
    ASSERT_TRUE(adapters);
    ASSERT_EQ(adapters->size(), 2u);
    EXPECT_EQ(adapters->at(0).model, "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800]");
    EXPECT_EQ(adapters->at(0).dedicatedMiB, 16368);
    EXPECT_EQ(adapters->at(1).model, "i915 [8086:3e92]");
    EXPECT_FALSE(adapters->at(1).dedicatedMiB);
}

TEST(AudioEndpoints, FormFactorsByDirection) {
    EXPECT_EQ(formFactorNumber("speaker", false), 1u);
    EXPECT_EQ(formFactorNumber("headphone", false), 3u);
    EXPECT_EQ(formFactorNumber("webcam", true), 4u);
    EXPECT_EQ(formFactorNumber("headset", true), 5u);
    EXPECT_EQ(formFactorNumber("tv", false), 9u);
    // The same name fits both directions, so the flag decides: 4 as for the webcam, or 1 as for
    // the speaker.
    EXPECT_EQ(formFactorNumber("internal", true), 4u);
    EXPECT_EQ(formFactorNumber("internal", false), 1u);
    EXPECT_FALSE(formFactorNumber("car", false));
}

TEST(CrashHandler, FindsTheModuleAndOffsetOfAnAddress) {
    Dl_info info{};
    const auto address = reinterpret_cast<std::uintptr_t>(&onlineLogicalProcessors);
    ASSERT_NE(dladdr(reinterpret_cast<void*>(address), &info), 0);
    char name[260];
    std::uintptr_t offset = 1;
    ASSERT_TRUE(findModule(address, name, &offset));
    EXPECT_STREQ(name, QFileInfo(QString::fromLocal8Bit(info.dli_fname)).fileName().toLocal8Bit().constData());
    EXPECT_EQ(offset, address - reinterpret_cast<std::uintptr_t>(info.dli_fbase));

    // An address in a shared library names that library.
    const auto inLibc = reinterpret_cast<std::uintptr_t>(&::getpid);
    ASSERT_TRUE(findModule(inLibc, name, &offset));
    // rfind with position 0 tests only the start of the name, so the rest of the library's file
    // name may vary.
    EXPECT_EQ(std::string(name).rfind("libc", 0), 0u) << name;

    // The name and offset still hold the values for libc, so this also shows that a failed search
    // overwrites both.
    EXPECT_FALSE(findModule(16, name, &offset));
    EXPECT_STREQ(name, "?");
    EXPECT_EQ(offset, 0u);
}
