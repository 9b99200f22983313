#ifndef TAMRELUSDTOOL_TOOLERROR_H
#define TAMRELUSDTOOL_TOOLERROR_H

#include <stdexcept>
#include <string>

namespace TamrelUSDTool
{

/// The work asked for could not be done: the tool prints the text and exits
/// with status 1.
class Failure : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

/// The command line asks for something the command does not take: the tool
/// prints the text with a pointer to the command's help and exits with
/// status 2.
class UsageError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_TOOLERROR_H
