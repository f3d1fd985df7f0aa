#pragma once
// The actions of the command table: each prints its outcome on standard output and returns
// an error only where the command must end with status 1.
#include "cli/cli.h"

namespace orvel::cli {

// Installs the actions into the command table.
void InstallActions();
// The update commands' actions (part of InstallActions).
void InstallUpdateActions();

// Interactive parts, exposed for the commands that use them.
bool CmdLogin();
Error CmdAdvancedSettings();
void SubnetCli();
Error VerificationAccountNumber(const std::string& account, const std::string& password);

}  // namespace orvel::cli
