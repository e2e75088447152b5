#include "app/vault-support/VaultComputer.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(VaultComputerChild, Serves)
{
    if (!test::isVaultComputerChild())
        GTEST_SKIP() << "runs only as a computer of the vault's kill tests";
    test::serveVaultComputerCommands();
}

} // namespace
} // namespace tw
