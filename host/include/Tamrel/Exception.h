#ifndef TAMREL_EXCEPTION_H
#define TAMREL_EXCEPTION_H

#include <boost/format.hpp>

#include <stdexcept>
#include <string>

namespace Tamrel
{

/// Base of every error the host libraries raise. Carries a text only.
class Exception : public std::runtime_error
{
  public:
    explicit Exception( const std::string &text ) : std::runtime_error( text ) {}
    explicit Exception( const boost::format &text ) : std::runtime_error( text.str() ) {}
    const char *type() const noexcept { return typeNameOf(); }

  protected:
    virtual const char *typeNameOf() const noexcept { return "Exception"; }
};

/// A file or store could not be opened, read or written.
class IOException : public Exception
{
  public:
    using Exception::Exception;

  protected:
    const char *typeNameOf() const noexcept override { return "IOException"; }
};

/// A file was read, but a value it holds is not valid: a mesh whose vertex
/// ids point past its points, a sphere with a negative sweep. The value is
/// damaged, not the file's reading, so a reader may leave that value out
/// and go on with the rest.
class DamagedDataException : public IOException
{
  public:
    using IOException::IOException;

  protected:
    const char *typeNameOf() const noexcept override { return "DamagedDataException"; }
};

/// An argument was outside what the operation accepts.
class InvalidArgumentException : public Exception
{
  public:
    using Exception::Exception;

  protected:
    const char *typeNameOf() const noexcept override { return "InvalidArgumentException"; }
};

/// Raised by `Canceller::check` once cancellation was requested. It is not
/// an `Exception`, so that code catching errors does not swallow it.
class Cancelled : public std::exception
{
  public:
    const char *what() const noexcept override { return "Cancelled"; }
};

} // namespace Tamrel

#endif // TAMREL_EXCEPTION_H
