import { useRef, useState, type PointerEvent } from "react";
import type { Server } from "../../types";
import { ServerConnectButton } from "../ServersScreen/ServerConnectButton";
import { dropIndex, moveItem } from "./format";

export interface FavoriteListProps {
  favorites: Server[];
  shownId: string | null;
  chosenLabel: string;
  connected: boolean;
  transition: boolean;
  onChoose(server: Server): void;
  // Called with every favourite's id in the new order after a drop that moved a row.
  onReorder(ids: string[]): void;
}

export const latencyText = (ping: number | null | undefined) => (ping == null ? "—" : `${ping} ms`);

// The favourite servers, reorderable by dragging a row's grip. The order
// changes only through onReorder: a failed save leaves the list as it was.
export function FavoriteList({ favorites, shownId, chosenLabel, connected, transition, onChoose, onReorder }: FavoriteListProps) {
  const list = useRef<HTMLDivElement>(null);
  const [dragIndex, setDragIndex] = useState<number | null>(null);
  const [overIndex, setOverIndex] = useState<number | null>(null);

  const startDrag = (e: PointerEvent, index: number) => {
    e.preventDefault();
    list.current?.setPointerCapture?.(e.pointerId);
    setDragIndex(index);
    setOverIndex(null);
  };

  const move = (e: PointerEvent) => {
    if (dragIndex === null || !list.current) return;
    const rows = Array.from(list.current.querySelectorAll<HTMLElement>(".fav-row"));
    const middles = rows.map((r) => {
      const box = r.getBoundingClientRect();
      return box.top + box.height / 2;
    });
    setOverIndex(dropIndex(middles, e.clientY));
  };

  const release = () => {
    if (dragIndex !== null && overIndex !== null && dragIndex !== overIndex) {
      onReorder(moveItem(favorites, dragIndex, overIndex).map((s) => s.id));
    }
    setDragIndex(null);
    setOverIndex(null);
  };

  return (
    <div className="fav-list" ref={list} onPointerMove={move} onPointerUp={release} onPointerCancel={release}>
      {favorites.map((s, i) => {
        const classes = ["fav-row"];
        if (i === dragIndex) classes.push("dragging");
        else if (i === overIndex && dragIndex !== null) classes.push("drop-target");
        return (
          <div key={s.id} className={classes.join(" ")} data-testid={`fav-${s.id}`}>
            <span className="grip" aria-hidden="true" onPointerDown={(e) => startDrag(e, i)}>
              ⠿
            </span>
            <span className={`dot status-dot ${s.status}`} />
            <span className="fav-name">{s.name}</span>
            <span className="fav-ping mono">{latencyText(s.ping)}</span>
            <ServerConnectButton
              server={s}
              chosen={s.id === shownId}
              chosenLabel={chosenLabel}
              connected={connected}
              transition={transition}
              onChoose={onChoose}
            />
          </div>
        );
      })}
    </div>
  );
}
