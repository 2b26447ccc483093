// Every test starts with fresh stores, no bridge and an empty local storage.
import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach } from "vitest";
import { resetAll } from "./fixtures";

beforeEach(() => resetAll());
afterEach(() => {
  cleanup();
  delete window.__ZENTOR_BRIDGE__;
});
