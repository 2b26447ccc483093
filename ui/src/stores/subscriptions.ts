// SubscriptionListStore: the stored subscription feeds.
import { create } from "zustand";
import { invokeCommand } from "../bridge";
import type { Subscription } from "../types";
import { withLoading } from "./loading";

interface SubscriptionListState {
  subscriptions: Subscription[];
  loading: boolean;
  error: string | null;
  fetchSubscriptions(): Promise<void>;
  // The native side deletes the subscription's servers too.
  deleteSubscription(id: string): Promise<void>;
}

export const useSubscriptionListStore = create<SubscriptionListState>()((set, get) => ({
  subscriptions: [],
  loading: false,
  error: null,
  async fetchSubscriptions() {
    await withLoading(set, async () =>
      set({ subscriptions: await invokeCommand("list_subscriptions", {}, []) }),
    );
  },
  async deleteSubscription(id) {
    if (await withLoading(set, () => invokeCommand("delete_subscription", { id }))) await get().fetchSubscriptions();
  },
}));
