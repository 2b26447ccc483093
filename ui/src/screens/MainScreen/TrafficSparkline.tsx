import { sparklinePoints } from "./format";

export interface TrafficSparklineProps {
  samples: readonly number[];
  width?: number;
  height?: number;
  color?: string;
}

// The download samples of the last minute as a line over a faint area.
export function TrafficSparkline({ samples, width = 280, height = 56, color = "var(--app-primary)" }: TrafficSparklineProps) {
  const points = sparklinePoints(samples, width, height);
  const line = points.map(([x, y]) => `${x},${y}`).join(" ");
  return (
    <svg className="sparkline" width={width} height={height} viewBox={`0 0 ${width} ${height}`} aria-hidden="true">
      {points.length > 0 && (
        <>
          <polygon points={`0,${height} ${line} ${width},${height}`} fill={color} fillOpacity={0.14} stroke="none" />
          <polyline points={line} fill="none" stroke={color} strokeWidth={1.5} strokeLinejoin="round" strokeLinecap="round" />
        </>
      )}
    </svg>
  );
}
