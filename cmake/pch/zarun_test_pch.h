// Precompiled for every test executable: the library set plus the test
// framework.
#pragma once
#include "zarun_pch.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
