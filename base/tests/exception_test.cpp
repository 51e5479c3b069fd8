/*
 * Pins the text what() builds from source and message, and that the exception can be caught as
 * std::runtime_error.
 */
#include <gtest/gtest.h>

#include "tarnweld/base/Exception.h"

using Tarnweld::Exception;

TEST(Exception, WhatJoinsPrefixSourceAndMessage)
{
    Exception e("Context", "zmq context was terminated.");
    EXPECT_STREQ("[ EXCEPTION ] Context: zmq context was terminated.", e.what());
}

TEST(Exception, IsCaughtAsRuntimeError)
{
    try {
        throw Exception("Config", "bad");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("[ EXCEPTION ] Config: bad", e.what());
        // Leaves before FAIL(), which would otherwise run after the handler.
        return;
    }
    FAIL() << "not caught as std::runtime_error";
}
