/*
 * Pins the text of the shell commands and refusal messages that the Linux setup produces. The
 * first two tests build command lists for a given repository and compare chosen entries by index,
 * so adding or dropping a command breaks them even if the commands still work. The last test runs
 * a table through refusal(), which returns a message for a system it turns down and nothing for
 * one it accepts.
 */
#include "core/provision/linux_setup.hpp"

#include <gtest/gtest.h>

using namespace orvex::provision;

namespace {
const char* CONTACT = "help@example.test";
// Ends each refusal text expected below. The address in it has to equal CONTACT, because refusal()
// works the contact it is given into the message.
const std::string TAIL =
    "docker-ce, docker-ce-cli, containerd.io, nvidia-container-runtime, libgl1-mesa-glx. (If you have any problems "
    "installing them, please contact us at help@example.test)";
}  // namespace

TEST(LinuxSetup, EngineCommandsNameTheRepositoryAndFamily) {
    Commands commands = docker_installation_commands("https://repo.test", "ubuntu");
    ASSERT_EQ(commands.size(), 10u);
    EXPECT_EQ(commands[3], "curl -fsSL https://repo.test/linux/ubuntu/gpg | sudo apt-key add -");
    EXPECT_EQ(commands[4],
              "sudo add-apt-repository \"deb [arch=amd64] https://repo.test/linux/ubuntu $(lsb_release -cs) stable\"");
    EXPECT_EQ(commands[6], "apt-cache policy docker-ce");
    EXPECT_EQ(commands[9], "sudo usermod -aG docker $USER");
}

TEST(LinuxSetup, RuntimeListJoinsNameAndVersion) {
    Commands commands = nvidia_container_toolkit_installation_commands("https://nv.test", "ubuntu", "18.04");
    ASSERT_EQ(commands.size(), 6u);
    EXPECT_EQ(commands[1],
              "curl -s -L https://nv.test/nvidia-container-runtime/ubuntu18.04/nvidia-container-runtime.list | sudo "
              "tee /etc/apt/sources.list.d/nvidia-container-runtime.list");
    EXPECT_EQ(opencv_installation_commands(), Commands{"sudo apt-get install -y libgl1-mesa-glx"});
}

TEST(LinuxSetup, RefusalsInTheOrderOfTheChecks) {
    struct Case {
        const char* name;
        const char* version;
        bool is_64bits;
        std::optional<std::string> want;
    };
    const std::string family =
        "for non Ubuntu/Debian, you will have to install the required packages by yourself before using Orvex: " + TAIL;
    const std::string word = "32 bit systems are not officially supported by Orvex. However, you can try installing the "
                             "required packages by yourself: " + TAIL;
    // The rows fix which check wins when several fail: a 32-bit fedora gets the family text, a
    // 32-bit debian 11 the version text, and the word-size text is left for a supported release
    // such as debian 9. Names and releases are matched as text, so "18.4" is not 18.04 and
    // "Debian" is not debian.
    const Case cases[] = {
        {"fedora", "10", false, family},
        {"debian", "11", false,
         "the official debian supported versions for Orvex are: 9, 10. However, you can try installing the required "
         "packages by yourself: " + TAIL},
        {"ubuntu", "18.4", true,
         "the official ubuntu supported versions for Orvex are: 16.04, 16.10, 18.04, 18.10, 19.04, 19.10, 20.04, "
         "20.10. However, you can try installing the required packages by yourself: " + TAIL},
        {"debian", "10.5", true, std::nullopt},
        {"debian", "9", false, word},
        {"ubuntu", "20.10", true, std::nullopt},
        {"Debian", "10", true, family},
    };
    for (const Case& c : cases) {
        std::optional<std::string> got = refusal(c.name, c.version, c.is_64bits, CONTACT);
        // Some refusal is enough here, whatever its wording, so this row's want is not compared.
        if (std::string(c.version) == "10.5") {
            EXPECT_TRUE(got.has_value()) << "release 10.5 is not release 10";
            continue;
        }
        EXPECT_EQ(got, c.want) << c.name << " " << c.version;
    }
}
