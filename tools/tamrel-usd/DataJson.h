#ifndef TAMRELUSDTOOL_DATAJSON_H
#define TAMRELUSDTOOL_DATAJSON_H

#include "Tamrel/Data.h"
#include "Tamrel/Object.h"
#include "Tamrel/TypedData.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace TamrelUSDTool
{
namespace DataJson
{

using Json = nlohmann::ordered_json;

/// The JSON form of host data: numbers, bools and texts as themselves;
/// vectors, colours and boxes' corners as arrays of components; matrices as
/// their 9 or 16 numbers row by row; quaternions as [real, i, j, k]; boxes as
/// {"min": ..., "max": ...}; compound data as an object of typed values.
/// Arrays give their element count, or every element when `arrays` is set.
/// Single-precision numbers are written with the digits that identify the
/// float, so 0.1f is written 0.1; numbers that are not finite are null.
Json value( const Tamrel::Data *data, bool arrays );

/// {"type": host type name, "value": ...}; the value is null for an object
/// that is not data, and both are null for no object (an attribute with no
/// value, or none the host can hold).
Json typedValue( const Tamrel::Object *object, bool arrays );

/// The number of elements of array data, 1 for any other data.
std::size_t size( const Tamrel::Data *data );

/// True for data that carries a geometric interpretation.
bool isGeometric( const Tamrel::Data *data );

/// The name of a geometric interpretation: "None", "Point", "Normal",
/// "Vector", "Color", "UV".
const char *interpretationName( Tamrel::GeometricData::Interpretation interpretation );

/// `json` as indented text whose arrays of numbers, texts and the like
/// stand on one line, so that vectors and matrices read as such; every line
/// after the first is indented by `indent` more spaces. Control characters
/// of texts are escaped (DEL and the C1 controls too), and each byte that
/// is not part of well-formed UTF-8 is written as the lone surrogate
/// escape of its value, "\udc80" to "\udcff", as Python's
/// "surrogateescape" error handler reads it back.
std::string text( const Json &json, std::size_t indent = 0 );

/// A float as the double with the shortest decimal form that reads back as
/// the same float.
double shortest( float value );

} // namespace DataJson
} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_DATAJSON_H
