#ifndef TAMREL_GEOMETRICTYPEDDATA_H
#define TAMREL_GEOMETRICTYPEDDATA_H

// Every typed-data class (scalars, vectors and the geometric ones) is
// declared in TypedData.h; this header is kept for callers that name the
// family they use.
#include "Tamrel/TypedData.h"

#endif // TAMREL_GEOMETRICTYPEDDATA_H
