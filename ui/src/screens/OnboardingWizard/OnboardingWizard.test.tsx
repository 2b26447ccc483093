import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { useConfigStore } from "../../stores/config";
import { FakeBridge, flush, server } from "../../test/fixtures";
import { expectClass } from "../testing";
import { ONBOARDING_DONE_KEY, OnboardingWizard, page } from "./OnboardingWizard";

function native(portReply: () => unknown = () => true) {
  return new FakeBridge({
    check_port_available: portReply,
    add_server_manual: () => server("n"),
    add_subscription_with_fetch: () => ({ id: "s" }),
  }).install();
}

const press = async (name: string) => {
  fireEvent.click(screen.getByRole("button", { name }));
  await act(flush);
};
const stepLine = () => screen.getByText(/^Step \d of 4$/).textContent;

describe("onboarding wizard", () => {
  it("walks from the welcome to the end with Skip, checking nothing", async () => {
    const bridge = native();
    render(<OnboardingWizard />);
    screen.getByText("Welcome to Zentor");
    expect(stepLine()).toBe("Step 1 of 4");
    expect(Array.from(document.querySelectorAll(".wizard-dot")).map((d) => d.className)).toEqual([
      "wizard-dot current",
      "wizard-dot later",
      "wizard-dot later",
      "wizard-dot later",
    ]);

    await press("Get Started");
    screen.getByText("Add Subscription / Add Server Manually");
    await press("Skip");
    expect(stepLine()).toBe("Step 4 of 4");
    screen.getByText("You're all set!");
    expect(bridge.calls).toEqual([]);
    expect(localStorage.getItem(ONBOARDING_DONE_KEY)).toBeNull();
  });

  it("step 3 runs the check on each entry, always on port 1080", async () => {
    const bridge = native();
    useConfigStore.setState((s) => ({ config: { ...s.config, proxy_port: 2080 } }));
    render(<OnboardingWizard />);
    await press("Get Started");
    await press("Next");
    expectClass(document.querySelectorAll(".wizard-dot")[1], "passed");
    screen.getByText("Health Check");
    screen.getByText("Port 1080 is available ✓");
    await press("Back");
    expect(stepLine()).toBe("Step 2 of 4");
    await press("Next");
    expect(bridge.calls).toEqual([
      { name: "check_port_available", args: { port: 1080 } },
      { name: "check_port_available", args: { port: 1080 } },
    ]);
  });

  it.each<[string, () => unknown, string, string]>([
    ["a taken port", () => false, "Port 1080 is in use", "in-use"],
    [
      "a failed check",
      () => {
        throw "boom";
      },
      "Port 1080 is available ✓",
      "available",
    ],
  ])("%s shows its text and still lets the user go on", async (_, reply, text, cls) => {
    native(reply);
    render(<OnboardingWizard />);
    await press("Get Started");
    await press("Next");
    expectClass(screen.getByText(text), cls);
    await press("Next");
    expect(stepLine()).toBe("Step 4 of 4");
  });

  it("shows the checking text while the check runs", async () => {
    native(() => new Promise(() => {}));
    render(<OnboardingWizard />);
    await press("Get Started");
    await press("Next");
    screen.getByText("Checking proxy port 1080...");
  });

  it("finishing after adding nothing sets the flag and reloads the page", async () => {
    native();
    const reload = vi.spyOn(page, "reload").mockImplementation(() => {});
    render(<OnboardingWizard />);
    await press("Get Started");
    await press("Skip");
    await press("Start Using Zentor");
    expect(localStorage.getItem(ONBOARDING_DONE_KEY)).toBe("true");
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["Add Subscription", "URL", "https://f.example.com/s", "Add", "add_subscription_with_fetch"],
    ["Add Server Manually", "Server Link", "vless://u@h:443", "Add Server", "add_server_manual"],
  ])("%s opens its dialog, whose success only closes it", async (open, field, value, submit, command) => {
    const bridge = native();
    render(<OnboardingWizard />);
    await press("Get Started");
    await press(open);
    fireEvent.change(screen.getByLabelText(field), { target: { value } });
    await press(submit);
    expect(bridge.names()).toEqual([command]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(stepLine()).toBe("Step 2 of 4");
  });
});
