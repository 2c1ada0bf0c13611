// Drag reordering of a vertical (or horizontal) list. A press that moves
// less than 4 px stays a click, so rows still open on a plain click.
import {
  DndContext,
  type DragEndEvent,
  type DraggableAttributes,
  type DraggableSyntheticListeners,
  PointerSensor,
  closestCenter,
  useSensor,
  useSensors,
} from '@dnd-kit/core';
import { SortableContext, horizontalListSortingStrategy, useSortable, verticalListSortingStrategy } from '@dnd-kit/sortable';
import { CSS } from '@dnd-kit/utilities';
import type { CSSProperties, ReactNode } from 'react';

export const DRAG_ACTIVATION_PX = 4;

/** The index an item moves to when dropped on another; null when the drop changes nothing. */
export function dropMove(ids: readonly string[], dragged: string, target: string | null | undefined): { from: number; to: number } | null {
  if (target == null || dragged === target) return null;
  const from = ids.indexOf(dragged);
  const to = ids.indexOf(target);
  return from < 0 || to < 0 ? null : { from, to };
}

/** The list with one item moved from one index to another. */
export function arrayMove<T>(list: readonly T[], from: number, to: number): T[] {
  const next = [...list];
  const [item] = next.splice(from, 1);
  next.splice(to, 0, item);
  return next;
}

// The kit's default instructions name keys that do nothing here: items move by pointer only.
const NO_KEYBOARD_INSTRUCTIONS = { screenReaderInstructions: { draggable: '' } };

export interface SortableListProps {
  ids: readonly string[];
  onMove: (from: number, to: number) => void;
  horizontal?: boolean;
  children: ReactNode;
}

export function SortableList({ ids, onMove, horizontal = false, children }: SortableListProps) {
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: DRAG_ACTIVATION_PX } }));
  const onDragEnd = ({ active, over }: DragEndEvent) => {
    const move = dropMove(ids, String(active.id), over ? String(over.id) : null);
    if (move) onMove(move.from, move.to);
  };
  return (
    <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd} accessibility={NO_KEYBOARD_INSTRUCTIONS}>
      <SortableContext items={[...ids]} strategy={horizontal ? horizontalListSortingStrategy : verticalListSortingStrategy}>
        {children}
      </SortableContext>
    </DndContext>
  );
}

export interface SortableItem {
  setNodeRef: (node: HTMLElement | null) => void;
  /** On the element a drag starts from. */
  listeners: DraggableSyntheticListeners;
  /** On the grip, which names the item's role for assistive technology. */
  attributes: DraggableAttributes;
  style: CSSProperties;
  dragging: boolean;
}

export function useSortableItem(id: string): SortableItem {
  const { setNodeRef, listeners, attributes, transform, transition, isDragging } = useSortable({ id });
  return {
    setNodeRef,
    listeners,
    attributes,
    style: { transform: CSS.Translate.toString(transform), transition },
    dragging: isDragging,
  };
}
