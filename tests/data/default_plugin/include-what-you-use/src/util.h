/*
 * Declares Twice so that separately compiled sources can call it.
 */
#pragma once
int Twice(int x);
