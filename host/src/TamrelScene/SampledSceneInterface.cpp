/*
 * Defines the interface's run-time type information and its out-of-line destructor.
 */
#include "TamrelScene/SampledSceneInterface.h"

using namespace TamrelScene;

TAMREL_DEFINE_RUNTIMETYPED( SampledSceneInterface, SampledSceneInterfaceTypeId )

SampledSceneInterface::~SampledSceneInterface() = default;
