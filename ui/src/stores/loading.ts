import { errorText } from "../bridge";

type SetLoading = (fields: { loading: boolean; error: string | null }) => void;

// One store action with the loading flag: on and the error cleared, then off;
// a failure becomes the store's error text. Resolves true on success.
export async function withLoading(set: SetLoading, work: () => Promise<unknown>): Promise<boolean> {
  set({ loading: true, error: null });
  try {
    await work();
    set({ loading: false, error: null });
    return true;
  } catch (e) {
    set({ loading: false, error: errorText(e) });
    return false;
  }
}
