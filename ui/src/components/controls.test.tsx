import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { addNotification, useNotificationStore } from "../stores/notifications";
import { ConfirmDialog } from "./ConfirmDialog";
import { Modal } from "./Modal";
import { SelectMenu } from "./SelectMenu";
import { ToastHost } from "./ToastHost";
import { ToggleSwitch } from "./ToggleSwitch";

const shown = () => useNotificationStore.getState().notifications.map((n) => n.message);

describe("ToastHost", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("keeps an info toast 5 s and a warning 10 s, each plus the 300 ms slide-out", () => {
    render(<ToastHost />);
    act(() => {
      addNotification({ severity: "info", message: "info" });
      addNotification({ severity: "warning", message: "warn" });
    });
    // Each step ends an act, so the slide-out starts where the life ended.
    act(() => vi.advanceTimersByTime(4999));
    act(() => vi.advanceTimersByTime(1));
    act(() => vi.advanceTimersByTime(299));
    expect(shown()).toEqual(["info", "warn"]);
    act(() => vi.advanceTimersByTime(1));
    expect(shown()).toEqual(["warn"]);
    act(() => vi.advanceTimersByTime(10000 - 5300));
    act(() => vi.advanceTimersByTime(299));
    expect(shown()).toEqual(["warn"]);
    act(() => vi.advanceTimersByTime(1));
    expect(shown()).toEqual([]);
  });

  it("a dismissed toast leaves 300 ms after the press; its life does not restart on redraws", () => {
    render(<ToastHost />);
    act(() => addNotification({ severity: "error", message: "boom" }));
    act(() => vi.advanceTimersByTime(4000));
    act(() => addNotification({ severity: "warning", message: "other" }));
    act(() => vi.advanceTimersByTime(6000));
    act(() => vi.advanceTimersByTime(300));
    expect(shown()).toEqual(["other"]);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    act(() => vi.advanceTimersByTime(299));
    expect(shown()).toEqual(["other"]);
    act(() => vi.advanceTimersByTime(1));
    expect(shown()).toEqual([]);
  });

  it("shows an action button only with both label and action; pressing it does not dismiss", () => {
    const onAction = vi.fn();
    render(<ToastHost />);
    act(() => {
      addNotification({ severity: "warning", message: "no action", actionLabel: "Servers" });
      addNotification({ severity: "warning", message: "with action", actionLabel: "Open", onAction });
    });
    expect(screen.queryByRole("button", { name: "Servers" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    expect(onAction).toHaveBeenCalledOnce();
    expect(shown()).toEqual(["no action", "with action"]);
  });
});

describe("shared controls", () => {
  it("SelectMenu shows the current label, reports the current option too and closes", () => {
    const onChange = vi.fn();
    const options = [
      { value: 0, label: "Disabled" },
      { value: 6, label: "6 hours" },
    ];
    render(<SelectMenu value={6} onChange={onChange} options={options} />);
    const button = screen.getByRole("button");
    expect(button.textContent).toContain("6 hours");
    fireEvent.click(button);
    fireEvent.click(screen.getByRole("option", { name: "6 hours" }));
    expect(onChange).toHaveBeenCalledWith(6);
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("SelectMenu shows a value with no option as itself and closes on a press outside", () => {
    render(<SelectMenu value="xx" onChange={() => {}} options={[{ value: "en", label: "English" }]} />);
    fireEvent.click(screen.getByRole("button"));
    expect(screen.getByRole("button").textContent).toContain("xx");
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("ToggleSwitch reports the opposite state and shows its own", () => {
    const onChange = vi.fn();
    render(<ToggleSwitch on={true} onChange={onChange} />);
    const toggle = screen.getByRole("switch");
    expect(toggle.getAttribute("aria-checked")).toBe("true");
    expect(toggle.className).toBe("tgl on");
    fireEvent.click(toggle);
    expect(onChange).toHaveBeenCalledWith(false);
  });

  it("ConfirmDialog closes only through its owner", () => {
    const onConfirm = vi.fn();
    const onCancel = vi.fn();
    const { container, rerender } = render(
      <ConfirmDialog open message="Clear all logs?" onConfirm={onConfirm} onCancel={onCancel} />,
    );
    fireEvent.click(container.querySelector(".modal-backdrop")!);
    expect(onCancel).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "OK" }));
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect([onConfirm.mock.calls.length, onCancel.mock.calls.length]).toEqual([1, 1]);
    rerender(<ConfirmDialog open={false} message="x" onConfirm={onConfirm} onCancel={onCancel} />);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("Modal: focus moves in and back to the opener; Escape cancels, but first closes an open menu", () => {
    const onCancel = vi.fn();
    const onSubmit = vi.fn();
    const view = (open: boolean) => (
      <>
        <button type="button">opener</button>
        {open && (
          <Modal label="Edit" onCancel={onCancel} onSubmit={onSubmit}>
            <SelectMenu value="a" onChange={() => {}} options={[{ value: "a", label: "A" }]} />
            <textarea aria-label="link" />
            <button type="submit">Save</button>
          </Modal>
        )}
      </>
    );
    const { rerender } = render(view(false));
    screen.getByRole("button", { name: "opener" }).focus();
    rerender(view(true));
    expect(document.activeElement).toBe(screen.getByLabelText("link"));
    fireEvent.keyDown(screen.getByLabelText("link"), { key: "Enter", ctrlKey: true });
    expect(onSubmit).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: /^A/ }));
    fireEvent.keyDown(screen.getByRole("listbox"), { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(onCancel).not.toHaveBeenCalled();
    fireEvent.keyDown(screen.getByLabelText("link"), { key: "Escape" });
    expect(onCancel).toHaveBeenCalledTimes(1);
    rerender(view(false));
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "opener" }));
  });
});
